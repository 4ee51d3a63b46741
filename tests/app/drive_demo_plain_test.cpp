#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../script/device_peers.h"
#include "LuaHandler.h"
#include "log.h"
#include "run_support.h"

namespace {

// The example robot program in a plain run, against the fake sensor and the
// fake controller behind pseudo-terminals as real devices on serial ports:
// it needs nothing that only the simulator registers. Only the device names
// are changed, to the terminals'.
TEST(DriveDemoPlainRun, RunsAgainstDevicesOnSerialPorts) {
  tarn_test::TempDir dir;
  tarn::set_log_file(dir.file("error_log.txt").c_str());
  tarn_test::PtyLink sensorLink;
  tarn_test::PtyLink driveLink;
  ASSERT_TRUE(sensorLink.ok());
  ASSERT_TRUE(driveLink.ok());
  tarn_test::SensorPeer sensor(sensorLink);
  tarn_test::ControllerPeer drive(driveLink);
  // Already past the end of the line and facing the turn's heading, so that
  // each loop of the program ends at its first pass.
  drive.setRegister(0x54, 4, 2000);
  drive.setRegister(0x5C, 2, 16384);

  const std::filesystem::path source =
      std::filesystem::path(__FILE__).parent_path() / "../../examples/driveDemo.lua";
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  std::string script = text.str();
  const std::string names = "\"ttyACM0\", \"ttyUSB0\"";
  const size_t at = script.find(names);
  ASSERT_NE(at, std::string::npos);
  script.replace(at, names.size(), "\"" + sensorLink.path() + "\", \"" + driveLink.path() + "\"");
  dir.write("driveDemo.lua", script);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int result = tarn::user_main(0, nullptr);
  std::fflush(stdout);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(result, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("line     nearest ahead"), std::string::npos) << out;
  EXPECT_NE(out.find("robot at ( 2000,     0) heading   90 deg"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped  nearest ahead"), std::string::npos) << out;
}

}  // namespace
