// Asserts port numbers from 9608 on: runs under the device ports lock.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "DeviceManager.h"
#include "DevicePort.h"
#include "TcpipListener.h"
#include "process_state.h"

namespace tarn {
namespace {

// The manager's counter starts at 9608 once per process.
const char kCounter[] = "The device manager's port counter (from 9608 once per process)";

TEST(DeviceManagerPortsTest, PortsAreHandedOutFrom9608InTheOrderOfTheTries) {
  tarn_test::claim_once(kCounter);
  TcpipListener first;
  TcpipListener second;
  ASSERT_EQ(assign_device_port(first, "A", "UrgDevice_device(): fail assign port.\n"), 9608);
  ASSERT_EQ(assign_device_port(second, "B", "DifferentialDrive_device(): fail assign port.\n"), 9609);
  DeviceManager manager;
  EXPECT_EQ(manager.port("A"), 9608);
  EXPECT_EQ(manager.port("B"), 9609);
  EXPECT_EQ(manager.nextPort(), 9610);
}

TEST(DeviceManagerPortsTest, TenBusyPortsFromTheFirstMoveTheNextDeviceTo9618) {
  tarn_test::claim_once(kCounter);
  std::vector<std::unique_ptr<TcpipListener>> held;
  for (int port = 9608; port < 9618; ++port) {
    held.push_back(std::make_unique<TcpipListener>());
    ASSERT_TRUE(held.back()->listen(port)) << port;
  }
  TcpipListener listener;
  testing::internal::CaptureStderr();
  EXPECT_THROW(assign_device_port(listener, "A", "UrgDevice_device(): fail assign port.\n"),
               std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UrgDevice_device(): fail assign port.\n");
  TcpipListener next;
  EXPECT_EQ(assign_device_port(next, "A", "UrgDevice_device(): fail assign port.\n"), 9618);
}

}  // namespace
}  // namespace tarn
