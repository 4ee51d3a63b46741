// CPU time of the physics thread at the clock's normal rate, with the
// reference world and no client: the share of one core that a simulation
// costs while it only keeps time. Bound: under 10%. Set TARN_BENCH_CHECK=1 to
// fail the run above it. Beside it, plain ODE through the same loop and the
// loop's sleep alone, which together are the floor under the figure.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <QCoreApplication>
#include <algorithm>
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
#include "ticks.h"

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

// The thread's CPU share over kMeasure of the engine's loop at rate 1, with
// `steps` doing the steps that one pass makes.
template <typename Steps>
double loop_cpu_share(Steps steps) {
  const double cpu0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto t0 = Clock::now();
  long tick = 0;
  for (;;) {
    const auto elapsed = Clock::now() - t0;
    if (elapsed >= kMeasure) break;
    const long clock = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const int n = static_cast<int>(std::min<long>(clock - tick, 100));
    if (n > 0) {
      steps(n);
      tick += n;
    }
    real_delay(1);
  }
  return (thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) /
         std::chrono::duration<double>(Clock::now() - t0).count();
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

  // For scale, in this thread and over as long: plain ODE stepping the same
  // bodies through the engine's own loop at rate 1 (the steps the clock asks
  // for, at most 100, then 1 ms asleep), and the loop's sleep alone.
  dAllocateODEDataForThread(dAllocateMaskAll);
  tarn_test::PlainContacts plain;
  const double plainShare = loop_cpu_share([&plain](int steps) {
    for (int i = 0; i < steps; ++i) plain.step();
  });
  const double sleepShare = loop_cpu_share([](int) {});

  state.counters["physics_cpu_share_of_one_core"] = share;
  state.counters["plain_ode_cpu_share_of_one_core"] = plainShare;
  state.counters["sleep_only_cpu_share_of_one_core"] = sleepShare;
  state.counters["sim_over_real_time"] = rate;
  char label[48];
  std::snprintf(label, sizeof label, "bound %.0f%% %s", kBound * 100, share < kBound ? "holds" : "FAILS");
  state.SetLabel(label);
  // Standard output carries the reporter's format (JSON or CSV) alone.
  std::fprintf(
      stderr,
      "physics thread at rate 1, reference world, no client: %.1f%% of one core (bound %.0f%%: %s), "
      "simulated time at %.3f times real time; in the same loop, plain ODE stepping the same bodies: "
      "%.1f%%; the loop's 1 ms sleep alone: %.1f%%\n",
      share * 100, kBound * 100, share < kBound ? "holds" : "FAILS", rate, plainShare * 100,
      sleepShare * 100);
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
