#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceManager.h"
#include "DevicePort.h"
#include "TcpipListener.h"
#include "process_state.h"

namespace tarn {
namespace {

const char kFail[] = "UrgDevice_device(): fail assign port.\n";

// The manager's counter and port table are process-wide: a case needs the
// counter not yet past its port and nothing filed under the name it checks.
void require_no_port(const char* name) {
  tarn_test::require_fresh(
      DeviceManager().port(name) == 0,
      std::string("The device manager's port table (a port is filed under \"") + name + "\")");
}

// Moves the manager's counter so that the next number it hands out is port.
void advance_to(int port) {
  DeviceManager manager;
  int next = manager.nextPort();
  tarn_test::require_fresh(next < port,
                           "The device manager's port counter (past " + std::to_string(port) + ")");
  while (next < port - 1) {
    next = manager.nextPort();
  }
}

// Holds count consecutive ports on loopback, away from the ephemeral range
// and from other test processes (spread by process id).
class HeldPorts {
 public:
  explicit HeldPorts(int count) {
    for (int base = 20000 + (getpid() % 400) * 25; base < 30000; base += 25) {
      listeners_.clear();
      for (int i = 0; i < count; ++i) {
        auto listener = std::make_unique<TcpipListener>();
        if (!listener->listen(base + i)) {
          break;
        }
        listeners_.push_back(std::move(listener));
      }
      if (static_cast<int>(listeners_.size()) == count) {
        first_ = base;
        return;
      }
    }
  }
  int first() const { return first_; }

 private:
  std::vector<std::unique_ptr<TcpipListener>> listeners_;
  int first_ = 0;
};

TEST(DevicePortTest, BusyPortCostsOneNumberAndOneTry) {
  require_no_port("A");
  HeldPorts held(1);
  ASSERT_NE(held.first(), 0);
  advance_to(held.first());
  TcpipListener listener;
  const int port = assign_device_port(listener, "A", kFail);
  EXPECT_EQ(port, held.first() + 1);
  DeviceManager manager;
  EXPECT_EQ(manager.port("A"), port);
  EXPECT_EQ(manager.nextPort(), held.first() + 2);
}

TEST(DevicePortTest, TenBusyPortsLogTheMessageAndThrowItWithoutLineFeed) {
  require_no_port("A");
  HeldPorts held(10);
  ASSERT_NE(held.first(), 0);
  advance_to(held.first());
  TcpipListener listener;
  testing::internal::CaptureStderr();
  try {
    assign_device_port(listener, "A", kFail);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "UrgDevice_device(): fail assign port.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kFail);
  DeviceManager manager;
  EXPECT_EQ(manager.port("A"), 0);
  // The next device starts at the eleventh number.
  EXPECT_EQ(manager.nextPort(), held.first() + 10);
}

TEST(DevicePortTest, ListenerThatAlreadyListensFailsAllTenTries) {
  require_no_port("B");
  HeldPorts held(1);
  ASSERT_NE(held.first(), 0);
  DeviceManager manager;
  const int before = manager.nextPort();
  // The held listener stands for the drive controller's process-wide one.
  TcpipListener listener;
  ASSERT_TRUE(listener.listen(held.first() + 1));
  EXPECT_THROW(assign_device_port(listener, "B", "DifferentialDrive_device(): fail assign port.\n"),
               std::runtime_error);
  EXPECT_EQ(manager.nextPort(), before + 11);
  EXPECT_EQ(manager.port("B"), 0);
}

TEST(DevicePortTest, NoPortAboveTheLastOneIsEverTried) {
  require_no_port("A");
  // 65536 would reach the listener as port 0, on which the system binds some
  // free port: the device would serve where nobody looks for it.
  advance_to(65536);
  TcpipListener listener;
  testing::internal::CaptureStderr();
  EXPECT_THROW(assign_device_port(listener, "A", kFail), std::runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kFail);
  DeviceManager manager;
  EXPECT_EQ(manager.port("A"), 0);
  EXPECT_EQ(manager.nextPort(), 65546);
}

}  // namespace
}  // namespace tarn
