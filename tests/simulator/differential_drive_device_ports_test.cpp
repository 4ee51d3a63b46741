// Asserts port numbers from 9608 on: runs under the device ports lock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "DeviceManager.h"

namespace tarn {
namespace {

TEST(DifferentialDriveDevicePortsTest, RobotTakes9608AndASecondUsesUpTheNextTen) {
  DeviceManager manager;
  manager.createDevice("robot", "DifferentialDrive", "r");
  EXPECT_EQ(manager.port("robot"), 9608);
  testing::internal::CaptureStderr();
  EXPECT_THROW(manager.createDevice("second", "DifferentialDrive", "s"), std::runtime_error);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(manager.port("second"), 0);
  EXPECT_EQ(manager.nextPort(), 9619);
  manager.deleteAllDevices();
}

}  // namespace
}  // namespace tarn
