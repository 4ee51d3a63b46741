// CPU time of the physics thread at the clock's normal rate, with the
// reference world and no client: the share of one core that a simulation
// costs while it only keeps time. Bound: under 10%. Set TARN_BENCH_CHECK=1 to
// fail the run above it.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Device.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"
#include "log.h"
#include "speed_reference_world.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMeasure = std::chrono::seconds(3);
constexpr double kBound = 0.10;

// Learns which thread steps the world: the one that runs the devices.
class ThreadProbe : public Device {
 public:
  void setParameter(const char*, const char*) override {}
  void activate() override {}
  void execute() override {
    if (!known) {
      thread = pthread_self();
      known = true;
    }
  }
  int intervalMsec() const override { return 1000; }

  pthread_t thread{};
  std::atomic<bool> known{false};
};

double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

void BM_PhysicsThreadCpu_Rate1_NoClient(benchmark::State& state) {
  tarn_test::ReferenceWorld world;
  SimulationEngine engine;
  ThreadProbe probe;
  engine.addDevice(&probe);
  engine.start();
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (!probe.known && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clockid_t clock;
  if (!probe.known || pthread_getcpuclockid(probe.thread, &clock) != 0) {
    state.SkipWithError("the physics thread did not run");
    return;
  }
  // Past the start, with its first passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double share = 0;
  double rate = 0;
  for (auto _ : state) {
    const double cpu0 = thread_cpu_seconds(clock);
    const int tick0 = engine.ticks();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu = thread_cpu_seconds(clock) - cpu0;
    const double real = std::chrono::duration<double>(Clock::now() - t0).count();
    share = cpu / real;
    rate = (engine.ticks() - tick0) / real / 1000.0;
  }
  engine.removeDevice(&probe);
  engine.terminate();

  // For scale: plain ODE stepping the same bodies once every real
  // millisecond, in this thread, over as long.
  dAllocateODEDataForThread(dAllocateMaskAll);
  tarn_test::PlainContacts plain;
  const double plainCpu0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto p0 = Clock::now();
  auto next = p0;
  while (Clock::now() - p0 < kMeasure) {
    plain.step();
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  const double plainShare = (thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - plainCpu0) /
                            std::chrono::duration<double>(Clock::now() - p0).count();

  state.counters["physics_cpu_share_of_one_core"] = share;
  state.counters["plain_ode_cpu_share_of_one_core"] = plainShare;
  state.counters["sim_over_real_time"] = rate;
  std::printf(
      "physics thread at rate 1, reference world, no client: %.1f%% of one core (bound %.0f%%: %s), "
      "simulated time at %.3f times real time; plain ODE stepping the same bodies every millisecond: "
      "%.1f%%\n",
      share * 100, kBound * 100, share < kBound ? "holds" : "FAILS", rate, plainShare * 100);
  const char* check = std::getenv("TARN_BENCH_CHECK");
  if (check && *check == '1' && share >= kBound) state.SkipWithError("physics thread above 10% of one core");
}

BENCHMARK(BM_PhysicsThreadCpu_Rate1_NoClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  tarn::set_log_file("/dev/null");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::OdeHandler ode;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
