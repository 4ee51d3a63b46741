#ifndef TARN_TESTS_SIMULATOR_URG_TEST_WORLD_H
#define TARN_TESTS_SIMULATOR_URG_TEST_WORLD_H

// A stepping world with one simulated range finder, for the tests of the
// sensor: the engine runs on a clock that the test moves by hand, so that
// simulated time goes exactly as far as the test says and no test sleeps.

#include <gtest/gtest.h>
#include <ode/ode.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Device.h"
#include "DeviceManager.h"
#include "OdeHandler.h"
#include "OdeModel.h"
#include "SimulationEngine.h"
#include "device_port_range.h"
#include "engine_state.h"

namespace tarn_test {

inline std::atomic<int>& fake_now() {
  static std::atomic<int> now{0};
  return now;
}

inline std::atomic<int>& source_reads() {
  static std::atomic<int> reads{0};
  return reads;
}

inline int fake_source() {
  source_reads().fetch_add(1);
  return fake_now().load();
}

// Polls until done() holds or 10 s of real time have gone.
template <typename Done>
bool wait_for(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class UrgWorld {
 public:
  // type null: the default (UTM-30LX) set.
  explicit UrgWorld(const char* type = nullptr) {
    claim_engine();
    tarn::SimulationEngine::setClockSource(fake_source);
    // The port tests expect 9608 on free: the sensor takes its port from a
    // range spread by process id.
    tarn::leave_the_asserted_ports();
    manager_.createDevice("urg", "UrgDevice", "urg");
    device_ = manager_.device("urg");
    model_ = manager_.model("urg");
    if (type) device_->setParameter("Type", type);
    device_->activate();
    port_ = manager_.port("urg");
    engine_.start();
    EXPECT_TRUE(wait_for([] { return source_reads().load() > 0; }));
  }

  ~UrgWorld() {
    engine_.terminate();
    manager_.deleteAllDevices();
  }

  // Runs n more simulated milliseconds and returns once they are done.
  void step(int n = 1) {
    const int target = engine_.ticks() + n;
    fake_now() += n;
    ASSERT_TRUE(wait_for([&] { return engine_.ticks() >= target; }))
        << "the engine stands at " << engine_.ticks();
  }

  // A fixed wall, its near face at x metres, 0.8 m wide about y = 0.
  dGeomID wall(dReal x) {
    engine_.lock();
    dGeomID g = dCreateBox(ode_.space(), 0.1, 0.8, 1.0);
    dGeomSetPosition(g, x + 0.05, 0, 0.5);
    engine_.unlock();
    return g;
  }

  // Unschedules and deletes the sensor, as the window does at its close.
  void deleteSensor() {
    manager_.deleteDevice("urg");
    device_ = nullptr;
    model_ = nullptr;
  }

  int port() const { return port_; }
  tarn::Device* device() { return device_; }
  tarn::OdeModel* model() { return model_; }
  tarn::SimulationEngine& engine() { return engine_; }

 private:
  tarn::OdeHandler ode_;
  tarn::SimulationEngine engine_;
  tarn::DeviceManager manager_;
  tarn::Device* device_ = nullptr;
  tarn::OdeModel* model_ = nullptr;
  int port_ = 0;
};

// Moves simulated time on in the background while a client blocks in an
// exchange with the sensor.
class Pump {
 public:
  explicit Pump(UrgWorld& world)
      : thread_([this, &world] {
          while (!stop_) world.step(1);
        }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarn_test

#endif  // TARN_TESTS_SIMULATOR_URG_TEST_WORLD_H
