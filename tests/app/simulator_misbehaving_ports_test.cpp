// The simulator from outside with devices, under scripts and clients that
// misbehave. The worlds make their devices from port 9608 on (the range
// finder first, then the drive), so these run under the ports lock.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "misbehaving_support.h"
#include "raw_client.h"

namespace {

using tarn_test::kRateReport;
using tarn_test::kSimulatedClock;
using tarn_test::scaled;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The tests look for this text on the simulator's standard error and expect it to be absent. It
// must keep the wording the program prints, or those checks would pass without testing anything.
const char kFallback[] = "the simulation thread did not stop";
// Both numbers follow from the order of the createDevice calls in kDevices. Swapping those two
// lines would send the flood to the drive and the register question to the range finder.
constexpr int kUrgPort = 9608;
constexpr int kDrivePort = 9609;

// Taken from the steady clock, so a change of the system time cannot distort a measured close or
// answer. The result is cut to whole milliseconds: 1.9 ms counts as 1.
long long msec_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Settings script for the runs whose devices must answer; both are activated here, unlike in
// CloseDuringAnExchange. It ends in a line break because callers append more Lua text directly
// after it.
const char kDevices[] =
    "local dm = DeviceManager()\n"
    "dm:createDevice('ttyACM0', 'UrgDevice', 'urg')\n"
    "dm:createDevice('ttyUSB0', 'DifferentialDrive', 'robot')\n"
    "dm:device('robot'):activate()\n"
    "dm:device('urg'):activate()\n"
    "dm:model('urg'):setPosition(Position(0, 0, deg(0)), dm:model('robot'), true)\n";

// --- a device exchange from an event function ---

// The event calls exchange_from_event (set by the robot program) in every
// step once go is set, under pcall, and counts what happened.
const char kExchangingEvent[] =
    "refused, accepted, worst_msec, first_error = 0, 0, 0, 'none'\n"
    "DeviceManager():createEvent(function()\n"
    "  if not go then return end\n"
    "  local t = ticks()\n"
    "  local ok, e = pcall(exchange_from_event)\n"
    "  if ticks() - t > worst_msec then worst_msec = ticks() - t end\n"
    "  if ok then accepted = accepted + 1\n"
    "  else refused = refused + 1 if first_error == 'none' then first_error = tostring(e) end end\n"
    "end, 'exchange')\n";

// One way of talking to a device from inside an event. The setup is Lua source pasted into the
// robot program, so the functions it defines must be globals: the event from the settings script
// looks them up by name.
struct EventExchangeCase {
  const char* name;
  // Defines exchange_from_event and own_exchange (the program's own use,
  // which must keep working; nil for none).
  const char* setup;
  // GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
  // of the raw bytes of the struct.
  friend void PrintTo(const EventExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class ExchangeFromAnEvent : public tarn_test::MisbehavingRun,
                            public ::testing::WithParamInterface<EventExchangeCase> {};

// The event and the robot program share Lua globals: the program raises go, the event counts into
// refused, accepted and worst_msec, and the program prints the totals once its loop is over. The
// test then judges the run from standard error alone.
TEST_P(ExchangeFromAnEvent, IsRefusedAtOnceAndTimeKeepsItsRate) {
  const std::string settings = std::string(kDevices) + kSimulatedClock + kExchangingEvent;
  // The setup must come before go = true: its connect calls are the program's own and have to
  // succeed before the event starts to interfere. Dropping go again before the summary stops the
  // counting, so the printed numbers belong together.
  const std::string program = std::string(kRateReport) + GetParam().setup +
                              "local own, own_ok, t0 = 0, 0, ticks()\n"
                              "go = true\n"
                              "report_rate(true)\n"
                              "while ticks() - t0 < 4500 do\n"
                              "  if own_exchange then own = own + 1 if own_exchange() then own_ok = own_ok + 1 end end\n"
                              "  report_rate()\n"
                              "  delay(10)\n"
                              "end\n"
                              "go = false\n"
                              "report_rate(true)\n"
                              "io.stderr:write(string.format('summary %d %d %d %d %d\\n', refused, accepted, "
                              "worst_msec, own, own_ok))\n"
                              "io.stderr:write('first error: ' .. first_error .. '\\n')\n";
  auto tarn = start(settings.c_str(), program.c_str());
  const std::string window = findWindow(*tarn);
  ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
  // The loop lasts 4500 ticks, so the long limit is there for slow builds and for a simulated
  // clock that lags. A lag should show up as a bad rate below, not as a timeout here.
  ASSERT_TRUE(tarn->waitForError("simulation end.\n", scaled(40000))) << tarn->err();
  const std::string err = tarn->err();
  // The -1 values cannot be mistaken for counts. The sscanf result of 5 proves that each field of
  // the summary line was read.
  int refused = -1, accepted = -1, worst = -1, own = -1, own_ok = -1;
  const std::string summary = tarn_test::lines_with(err, "summary ");
  ASSERT_EQ(std::sscanf(summary.c_str(), "summary %d %d %d %d %d", &refused, &accepted, &worst, &own, &own_ok), 5)
      << err;
  // With one event call per 1 ms step, 4500 ticks leave room for about 4500 refusals. The floor of
  // 1000 shows that the event kept running and was not dropped after its first error.
  EXPECT_GT(refused, 1000) << summary;
  // The event counts any return without an error as accepted, even a return of false or nil. A
  // refusal therefore has to be a raised Lua error.
  EXPECT_EQ(accepted, 0) << summary;
  EXPECT_LE(worst, scaled(50)) << "the slowest refusal took " << worst << " ms";
  // The pcall counts every error as a refusal, including a mistake in the setup text such as a
  // call on nil. Checking the wording of the first error tells the intended refusal from such an
  // accident.
  EXPECT_NE(err.find("cannot exchange with a device inside a simulation step"), std::string::npos)
      << tarn_test::lines_with(err, "first error");
  // Shows that a refused exchange does not disturb the program's use of the same object. In
  // ConnectAFreshObject there is no own_exchange, so this compares 0 with 0.
  EXPECT_EQ(own, own_ok) << "the program's own exchanges failed: " << summary;
  int windows = 0;
  // The rate is taken over windows of 2000 ms and the worst one counts, so a short stall cannot
  // hide in the average of the whole run.
  const double rate = tarn_test::worst_rate(tarn_test::rate_samples(err), 2000, &windows);
  // Guards the rate check against too few samples. At normal speed, 4500 ms hold just two separate
  // windows of 2000 ms, so reaching 5 takes overlapping ones.
  EXPECT_GE(windows, 5) << err;
  EXPECT_GE(rate, tarn_test::least_rate()) << tarn_test::lines_with(err, "rate ");
  std::printf("worst rate %.3f over %d windows; %s", rate, windows, summary.c_str());
  press(window, "ctrl+q");
  // Status 0 also shows that errors caught by pcall do not count as a failed script.
  EXPECT_EQ(tarn->waitExit(scaled(5000)), 0) << tarn->err();
}

// The cases differ in whose object the event uses. The first makes one the program never touches;
// the others share the program's connected object, so a refusal that came too late would break
// own_exchange. The name becomes part of the test's name and may hold letters and digits but no
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Misbehaving, ExchangeFromAnEvent,
    ::testing::Values(
        EventExchangeCase{"ConnectAFreshObject",
                          "local u = mUrgDistance()\n"
                          "function exchange_from_event() return u:connect('ttyACM0', 115200) end\n"},
        EventExchangeCase{"ScanWithTheProgramsObject",
                          "urg = mUrgDistance()\n"
                          "assert(urg:connect('ttyACM0', 115200), urg:what())\n"
                          "function exchange_from_event() urg:requestData() return urg:receiveData() end\n"
                          "function own_exchange() urg:requestData() return urg:receiveData() end\n"},
        EventExchangeCase{"DisconnectTheProgramsObject",
                          "urg = mUrgDistance()\n"
                          "assert(urg:connect('ttyACM0', 115200), urg:what())\n"
                          "function exchange_from_event() urg:disconnect() end\n"
                          "function own_exchange() urg:requestData() return urg:receiveData() end\n"},
        EventExchangeCase{"ReadTheDrivesPosition",
                          "drive = mDifferentialDrive()\n"
                          "assert(drive:connect('ttyUSB0', 115200), drive:what())\n"
                          "function exchange_from_event() return drive:position(nil) end\n"
                          "function own_exchange() return drive:position(nil) ~= nil end\n"}),
    [](const ::testing::TestParamInfo<EventExchangeCase>& info) { return info.param.name; });

// --- closing during an exchange that waits for its answer ---

struct InFlightCase {
  const char* name;
  // Loops forever on connect, so that whenever the key arrives the script is inside an exchange or
  // about to begin the next one.
  const char* program;
  friend void PrintTo(const InFlightCase& c, std::ostream* os) { *os << c.name; }
};

class CloseDuringAnExchange : public tarn_test::MisbehavingRun,
                              public ::testing::WithParamInterface<InFlightCase> {};

// The devices exist but do not answer, so the close has to interrupt a waiting connect and also
// keep the loop from starting another.
TEST_P(CloseDuringAnExchange, EndsTheExchangeAndClosesCleanly) {
  // Devices that are never activated: every exchange waits until it times out.
  const char* settings =
      "local dm = DeviceManager()\n"
      "dm:createDevice('ttyACM0', 'UrgDevice', 'urg')\n"
      "dm:createDevice('ttyUSB0', 'DifferentialDrive', 'robot')\n";
  // The marker is written before the first connect, so it tells that the script runs, not that an
  // exchange is under way. The sleep of 500 ms further down covers that gap.
  const std::string program = std::string("io.stderr:write('exchanging\\n')\n") + GetParam().program;
  auto tarn = start(settings, program.c_str());
  const std::string window = findWindow(*tarn);
  ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
  ASSERT_TRUE(tarn->waitForError("exchanging\n", scaled(10000))) << tarn->err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto pressed = Clock::now();
  press(window, "ctrl+q");
  // The wait allows 5000 ms although the close must take no more than 1500. A close of 3000 ms
  // thus still yields its status and its output, and fails on the time check with the real figure.
  const int status = tarn->waitExit(scaled(5000));
  const long long took = msec_since(pressed);
  // Read after the process has ended, so that its last lines are included. Both the search for the
  // end line and the one for the fallback depend on that.
  const std::string err = tarn->err();
  EXPECT_EQ(status, 0) << err;
  EXPECT_LE(took, scaled(1500)) << err;
  EXPECT_NE(err.find("simulation end.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(kFallback), std::string::npos) << "closed after " << took << " ms\n" << err;
  std::printf("closed %lld ms after the key\n", took);
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaving, CloseDuringAnExchange,
    ::testing::Values(InFlightCase{"RangeFinderConnect",
                                   "local u = mUrgDistance() while true do u:connect('ttyACM0', 115200) end\n"},
                      InFlightCase{"DriveConnect",
                                   "local d = mDifferentialDrive() while true do d:connect('ttyUSB0', 115200) end\n"}),
    [](const ::testing::TestParamInfo<InFlightCase>& info) { return info.param.name; });

// --- a client that asks for scans and never reads ---

class MisbehavingClient : public tarn_test::MisbehavingRun {};

// Two clients run from one loop: one asks for scans without reading, the other puts a question to
// the drive about twice a second. The simulator must keep its clock rate and keep answering the
// drive while the first connection's buffers are full.
TEST_F(MisbehavingClient, FloodOfScansNeverReadLeavesTimeAndTheDriveAlone) {
  // By hand: TARN_FLOOD_SECONDS=60.
  const int flood_ms = tarn_test::env_count("TARN_FLOOD_SECONDS", 30) * 1000;
  const std::string settings = std::string(kDevices) + kSimulatedClock;
  // The script reports its rate until a file named done appears in its working directory, which
  // the test writes after the flood. The samples therefore cover the whole flood, however long it
  // is set to last.
  const std::string program = std::string(kRateReport) + "io.stderr:write('script started\\n')\n" +
                              "while io.open('done') == nil do report_rate() delay(20) end\n" +
                              "report_rate(true)\n";
  auto tarn = start(settings.c_str(), program.c_str());
  const std::string window = findWindow(*tarn);
  ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
  ASSERT_TRUE(tarn->waitForError("script started\n", scaled(10000))) << tarn->err();

  const int flooder = tarn_test::connect_small_reader(kUrgPort);
  ASSERT_GE(flooder, 0);
  ASSERT_EQ(::send(flooder, "BM\n", 3, MSG_NOSIGNAL), 3);
  tarn_test::RawClientOf<Bytes> drive(kDrivePort);
  ASSERT_TRUE(drive.connected());
  // The version registers of a started controller.
  const Bytes ask = {0x72, 0x75, 0x6E, 0x11, 0x52, 0xB8, 0x03, 0x05, 0x01, 0x00, 0x06, 0x01, 0x00, 0x07, 0x01, 0x00, 0x88};
  // Differs from the question in its last two bytes alone: 0x00, 0x88 there and 0x01, 0x89 here.
  // An echo of the question would therefore not pass.
  const Bytes answer = {0x72, 0x75, 0x6E, 0x11, 0x52, 0xB8, 0x03, 0x05, 0x01,
                        0x00, 0x06, 0x01, 0x00, 0x07, 0x01, 0x01, 0x89};

  // Five requests per pass and a sleep of 12.5 ms, which is 80 passes a second, make the 400 scans
  // a second named below. Changing either number changes the load.
  constexpr int kScansPerSend = 5;
  std::string scans;
  for (int i = 0; i < kScansPerSend; ++i) scans += "GD0000108001\n";

  const auto begun = Clock::now();
  auto next_ask = begun;
  int sent = 0, asked = 0, answered = 0;
  long long slowest_answer = 0;
  // Keeps at most one question open, so the bytes received can belong to the latest question alone
  // and asked_at is the right start for its time.
  bool waiting = false;
  auto asked_at = begun;
  while (msec_since(begun) < flood_ms) {
    // 400 scans a second, so that the replies fill the sockets' buffers
    // (megabytes on loopback) within seconds; a send that would block just
    // counts as not sent.
    if (::send(flooder, scans.data(), scans.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(scans.size())) {
      sent += kScansPerSend;
    }
    if (!waiting && Clock::now() >= next_ask) {
      // Emptied before the send, because the size test below takes whatever has been received as
      // the start of the new answer.
      drive.received.clear();
      ASSERT_TRUE(drive.send(ask));
      ++asked;
      waiting = true;
      asked_at = Clock::now();
    }
    if (waiting) {
      drive.collect(0);
      // The answer may arrive in pieces. Until all 17 bytes are there the question stays open and
      // the next pass collects more.
      if (drive.received.size() >= answer.size()) {
        EXPECT_EQ(drive.received, answer);
        slowest_answer = std::max(slowest_answer, msec_since(asked_at));
        ++answered;
        waiting = false;
        // Counted from the question, not from the answer, to keep an even pace: questions at 0,
        // 500 and 1000 ms. After an answer that took 700 ms the next question is due at once.
        next_ask = asked_at + std::chrono::milliseconds(500);
      } else if (msec_since(asked_at) > scaled(2000)) {
        // Not a fatal assertion: the loop is left by break, so the done file is still written and
        // the script can end and report its rate.
        ADD_FAILURE() << "the drive port did not answer within " << scaled(2000) << " ms, "
                      << msec_since(begun) << " ms into the flood";
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(12500));
  }
  // Ends the script's loop at its next look, about 20 ms later. The flooding socket is closed
  // afterwards, so it stays open and unread until the end has been signalled.
  work.write("done", "");
  ::close(flooder);

  ASSERT_TRUE(tarn->waitForError("simulation end.\n", scaled(10000))) << tarn->err();
  const std::string err = tarn->err();
  int windows = 0;
  const double rate = tarn_test::worst_rate(tarn_test::rate_samples(err), 2000, &windows);
  // The flood length less an allowance for start and end: 30 seconds require at least 27 windows.
  EXPECT_GE(windows, flood_ms / 1000 - 3) << err;
  EXPECT_GE(rate, tarn_test::least_rate()) << tarn_test::lines_with(err, "rate ");
  // At two questions a second, 30 seconds bring about 60 answers; half of them are enough.
  EXPECT_GE(answered, flood_ms / 1000);
  // Stricter than the loop, which gives up after 2000 ms: an answer after 1500 ms is still
  // received there but fails here.
  EXPECT_LE(slowest_answer, scaled(1000));
  std::printf("%d scans asked, worst rate %.3f over %d windows, drive answered %d of %d, slowest %lld ms\n", sent,
              rate, windows, answered, asked, slowest_answer);
  press(window, "ctrl+q");
  EXPECT_EQ(tarn->waitExit(scaled(5000)), 0) << tarn->err();
}

// --- closing the shipped example at any moment ---

class MisbehavingShippedExample : public tarn_test::MisbehavingRun {};

TEST_F(MisbehavingShippedExample, ClosesCleanlyAtRandomMoments) {
  // By hand: --gtest_repeat=10 for 50 closes.
  constexpr int kCloses = 5;
  // Seeded anew for each test run, so repeated runs close at other moments. The trace and the
  // printed line carry the moment, which is what is needed to look into a failure.
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < kCloses; ++run) {
    for (const char* name : {"driveDemo.lua", "simulation_settings.lua"}) {
      std::filesystem::copy_file(tarn_test::examples_dir() + "/" + name, work.file(name),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    // The home directory is shared by the runs of this loop. Without the removal, a file saved by
    // an earlier close would satisfy the check for saved settings below.
    std::filesystem::remove(tarn_test::settings_file(home));
    // No script text is passed, so the run works with the example files just copied into the
    // working directory.
    auto tarn = start(nullptr, nullptr);
    const std::string window = findWindow(*tarn);
    ASSERT_FALSE(window.empty()) << describe(*tarn) << "\n" << tarn->err();
    // From the first moments of the robot program to past its middle.
    const int moment = std::uniform_int_distribution<int>(0, 3000)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    // Must be read before the key press, since the close itself also leads to the end line.
    // Afterwards nothing would tell whether the program had finished on its own.
    const bool ended_before = tarn->err().find("simulation end.\n") != std::string::npos;
    const auto pressed = Clock::now();
    press(window, "ctrl+q");
    const int status = tarn->waitExit(scaled(5000));
    const long long took = msec_since(pressed);
    const std::string err = tarn->err();
    SCOPED_TRACE("close " + std::to_string(run) + " at " + std::to_string(moment) + " ms" +
                 (ended_before ? " (the program had ended)" : ""));
    EXPECT_EQ(status, 0) << err;
    EXPECT_LE(took, scaled(1500)) << err;
    EXPECT_NE(err.find("simulation end.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(kFallback), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(tarn_test::settings_file(home))) << "settings not saved";
    std::printf("close %d at %d ms%s: %lld ms\n", run, moment, ended_before ? " (after the end)" : "", took);
  }
}

}  // namespace
