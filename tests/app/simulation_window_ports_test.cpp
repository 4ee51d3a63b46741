// The settings script makes a device, which takes a port from 9608 on: runs
// under the device ports lock.
#include <gtest/gtest.h>

#include <QWindow>
#include <fstream>
#include <memory>

#include "DeviceManager.h"
#include "SimulationEngine.h"
#include "SimulationWindow.h"
#include "gui_support.h"
#include "run_support.h"

namespace {

char arg0[] = "tarn";
char arg1[] = "-s";
char* args[] = {arg0, arg1, nullptr};

int returns_at_once(int, char**) { return 0; }

// The device tables are the scripts', which run under the engine lock.
bool device_filed(const char* id) {
  tarn::SimulationEngine engine;
  engine.lock();
  const bool filed = tarn::DeviceManager().device(id) != nullptr;
  engine.unlock();
  return filed;
}

TEST(WindowDevices, CloseDeletesTheDevicesAfterTheScriptThreadHasEnded) {
  if (!tarn_test::have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // The working directory is the test's home.
  std::ofstream(tarn_test::gui_home() + "/simulation_settings.lua")
      << "DeviceManager():createDevice('ttyACM0', 'UrgDevice', 'urg')\n";
  auto window = std::make_unique<tarn::SimulationWindow>(returns_at_once, 2, args);
  window->show();
  ASSERT_TRUE(tarn_test::wait_until([] { return device_filed("urg"); })) << "the settings script made no device";
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(device_filed("urg"));
  window.reset();
}

}  // namespace

TARN_GUI_TEST_MAIN()
