// A world built by the same settings script and stepped the same number of
// simulated milliseconds ends in the same body poses, bit for bit, in two
// separate processes: no clients, the noise as the engine draws it. Each
// process runs the example settings script through the simulation thread,
// with a pile of overlapping boxes added that push each other and the robot
// apart, so that contacts, joints and the firmware's idle cycles all take
// part.

#include <gtest/gtest.h>
#include <ode/ode.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceManager.h"
#include "ModelManager.h"
#include "SimulationEngine.h"
#include "SimulationMain.h"
#include "run_support.h"

namespace {

using tarn::SimulationEngine;

constexpr int kSteps = 1500;
constexpr char kChildVariable[] = "TARN_DETERMINISM_CHILD";

std::atomic<int> fake_now{0};
std::atomic<int> source_reads{0};
// Counts a reading only once it has been taken, so that a count above zero
// means the physics thread's clock has its base.
int fake_source() {
  const int now = fake_now.load();
  source_reads.fetch_add(1);
  return now;
}

std::string example_settings() {
  std::string here = __FILE__;
  here.erase(here.rfind('/'));
  std::ifstream in(here + "/../../examples/simulation_settings.lua");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Boxes placed into each other and into the robot's side: the solver pushes
// them apart over the first hundreds of milliseconds.
const char kPile[] = R"(
for i = 0, 7 do
  local b = Box(300, 200, 150, 2.0)
  b:setPosition(Position(250 + 60 * i, 150 + 20 * (i % 3), deg(17 * i)), nil, false)
  obstacles[#obstacles + 1] = b
end
)";

std::uint64_t fnv1a(const std::string& bytes, std::uint64_t h = 1469598103934665603ULL) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The registry is ordered by address, which differs between processes: each
// body's pose bytes are hashed in the order of their own values.
std::uint64_t pose_hash(size_t* bodies) {
  std::vector<std::string> poses;
  for (const tarn::ModelRecord* record : tarn::ModelManager().models()) {
    if (record->body == nullptr) continue;
    std::string pose(reinterpret_cast<const char*>(dBodyGetPosition(record->body)), 3 * sizeof(dReal));
    pose.append(reinterpret_cast<const char*>(dBodyGetRotation(record->body)), 12 * sizeof(dReal));
    poses.push_back(pose);
  }
  std::sort(poses.begin(), poses.end());
  std::uint64_t h = fnv1a(std::string());
  for (const std::string& pose : poses) h = fnv1a(pose, h);
  *bodies = poses.size();
  return h;
}

std::uint64_t start_hash = 0;
std::uint64_t end_hash = 0;
size_t body_count = 0;
int end_tick = -1;

// The user program: runs in the simulation thread with the engine lock held.
// It lets the physics thread run the steps, then reads the poses with the
// world standing still.
int stepping_program(int, char**) {
  SimulationEngine engine;
  start_hash = pose_hash(&body_count);
  engine.unlock();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The physics thread starts its clock from the source's reading then.
  while (source_reads.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fake_now = kSteps;
  while (engine.ticks() < kSteps && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine.lock();
  end_tick = engine.ticks();
  end_hash = pose_hash(&body_count);
  return 0;
}

class DeterminismTest : public ::testing::Test {};

// The child's part: only when the parent below starts it.
TEST_F(DeterminismTest, ChildStepsTheWorldAndPrintsThePoseHash) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by WorldEndsInTheSamePosesInTwoProcesses";
  // Away from the ports from 9608 that the port tests assert.
  tarn::DeviceManager manager;
  const int first = 30000 + (getpid() % 400) * 25;
  while (manager.nextPort() < first - 1) {
  }
  SimulationEngine::setClockSource(fake_source);
  tarn::SimulationMain simulation(stepping_program, 0, nullptr);
  simulation.start();
  ASSERT_TRUE(simulation.wait(120000));
  ASSERT_EQ(end_tick, kSteps);
  std::printf("bodies %zu start %016llx end %016llx\n", body_count,
              static_cast<unsigned long long>(start_hash), static_cast<unsigned long long>(end_hash));
  std::fflush(stdout);
}

std::string hash_line(const std::string& out) {
  const size_t at = out.find("bodies ");
  if (at == std::string::npos) return std::string();
  return out.substr(at, out.find('\n', at) - at);
}

TEST_F(DeterminismTest, WorldEndsInTheSamePosesInTwoProcesses) {
  tarn_test::TempDir first;
  tarn_test::TempDir second;
  const std::string settings = example_settings();
  ASSERT_NE(settings.find("createDevice"), std::string::npos) << "the example settings script was not found";
  for (const tarn_test::TempDir* dir : {&first, &second})
    dir->write("simulation_settings.lua", settings + kPile);

  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ::setenv(kChildVariable, "1", 1);
  const std::vector<std::string> args = {
      "--gtest_filter=DeterminismTest.ChildStepsTheWorldAndPrintsThePoseHash"};
  // Both at once: the two worlds step side by side, each on its own ports.
  tarn_test::RunResult a;
  std::thread other([&] { a = tarn_test::run_program(self, args, first.path(), 120000); });
  const tarn_test::RunResult b = tarn_test::run_program(self, args, second.path(), 120000);
  other.join();
  ::unsetenv(kChildVariable);

  ASSERT_EQ(a.status, 0) << a.out << a.err;
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  const std::string lineA = hash_line(a.out);
  const std::string lineB = hash_line(b.out);
  ASSERT_FALSE(lineA.empty()) << a.out;
  std::printf("first:  %s\nsecond: %s\n", lineA.c_str(), lineB.c_str());
  EXPECT_EQ(lineA, lineB);
  // The world did move: a pose hash that did not change would prove nothing.
  const std::string startA = lineA.substr(lineA.find("start "), 22);
  const std::string endA = lineA.substr(lineA.find("end ") + 4);
  EXPECT_NE(startA.substr(6), endA);
  // Robot (chassis, two wheels, caster), sensor, 6 walls and boxes, pillar, pile.
  EXPECT_GE(std::stoi(lineA.substr(7)), 12);
}

}  // namespace
