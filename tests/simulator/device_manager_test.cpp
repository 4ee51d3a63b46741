#include <gtest/gtest.h>

#include <luabind/object.hpp>
#include <string>

#include "Device.h"
#include "DeviceManager.h"
#include "OdeModel.h"
#include "process_state.h"

namespace tarn {
namespace {

class UnknownTypeTest : public testing::TestWithParam<const char*> {};

TEST_P(UnknownTypeTest, IsLoggedAndCreatesNothing) {
  DeviceManager manager;
  // The port table is process-wide: the case needs no port under "A" yet.
  tarn_test::require_fresh(manager.port("A") == 0,
                           "The device manager's port table (a port is filed under \"A\")");
  const int before = manager.nextPort();
  testing::internal::CaptureStderr();
  manager.createDevice("A", GetParam(), "a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("DeviceManager::createDevice(): Unknown device: ") + GetParam() + "\n");
  EXPECT_EQ(manager.device("a"), nullptr);
  EXPECT_EQ(manager.model("a"), nullptr);
  EXPECT_EQ(manager.port("A"), 0);
  EXPECT_EQ(manager.nextPort(), before + 1);
}

// Near misses of the real type names: a shortened name, wrong case, a trailing space and nothing
// at all. A type has to match exactly.
INSTANTIATE_TEST_SUITE_P(Types, UnknownTypeTest,
                         testing::Values("Urg", "urgdevice", "differentialdrive", "UrgDevice ", ""));

TEST(DeviceManagerTest, PortTableKeepsTheLatestPortPerName) {
  DeviceManager manager;
  tarn_test::require_fresh(manager.port("A") == 0 && manager.port("B") == 0,
                           "The device manager's port table (a port is filed under \"A\" or \"B\")");
  EXPECT_EQ(manager.port("A"), 0);
  manager.setPort("A", 9700);
  manager.setPort("A", 9701);
  manager.setPort("B", 9702);
  EXPECT_EQ(DeviceManager().port("A"), 9701);
  EXPECT_EQ(manager.port("B"), 9702);
  EXPECT_EQ(manager.port("C"), 0);
  EXPECT_EQ(manager.port(nullptr), 0);
}

TEST(DeviceManagerTest, NextPortUsesUpOneNumberPerCall) {
  DeviceManager one;
  DeviceManager other;
  const int first = one.nextPort();
  EXPECT_EQ(other.nextPort(), first + 1);
  EXPECT_EQ(one.nextPort(), first + 2);
}

// Events that hold no Lua value need no Lua state: the tables and the
// schedule are the same for every device.
TEST(DeviceManagerTest, EventDevicesAreFiledWithoutAModelPart) {
  DeviceManager manager;
  manager.createEvent(luabind::object(), "e");
  Device* event = manager.device("e");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->intervalMsec(), 1);
  // An event is found as a device but has no model, so callers of model() must expect null even
  // for an identifier that is filed.
  EXPECT_EQ(manager.model("e"), nullptr);
  EXPECT_EQ(manager.device("f"), nullptr);
  EXPECT_EQ(manager.device(nullptr), nullptr);
}

TEST(DeviceManagerTest, SecondDeviceUnderOneIdentifierReplacesTheFirst) {
  DeviceManager manager;
  manager.createEvent(luabind::object(), "e");
  Device* first = manager.device("e");
  manager.createEvent(luabind::object(), "e");
  // The first pointer is only compared, never followed, once its identifier has been reused.
  EXPECT_NE(manager.device("e"), first);
  // Needed beside the check above, since a null result would also differ from first.
  EXPECT_NE(manager.device("e"), nullptr);
}

TEST(DeviceManagerTest, DeleteDeviceUnfilesOnlyThatIdentifier) {
  DeviceManager manager;
  manager.createEvent(luabind::object(), "a");
  manager.createEvent(luabind::object(), "b");
  manager.deleteDevice("a");
  // Deleting an identifier twice, or one that was never filed, does nothing and leaves "b" in
  // place.
  manager.deleteDevice("a");
  manager.deleteDevice("missing");
  EXPECT_EQ(manager.device("a"), nullptr);
  EXPECT_NE(manager.device("b"), nullptr);
}

TEST(DeviceManagerTest, DeleteAllDevicesKeepsThePorts) {
  DeviceManager manager;
  manager.setPort("A", 9700);
  manager.createEvent(luabind::object(), "a");
  manager.createEvent(luabind::object(), "b");
  const int next = manager.nextPort();
  manager.deleteAllDevices();
  EXPECT_EQ(manager.device("a"), nullptr);
  EXPECT_EQ(manager.device("b"), nullptr);
  EXPECT_EQ(manager.port("A"), 9700);
  // The counter goes on from the last draw: deleting devices neither rewinds it nor frees their
  // numbers for reuse.
  EXPECT_EQ(manager.nextPort(), next + 1);
}

}  // namespace
}  // namespace tarn
