/*
 * Runs Lua scripts against the range sensor binding, first over a pseudo-terminal served by a fake
 * sensor thread, then without a usable device. The connected test follows the order a script
 * needs: connect, request a scan, receive it, read single steps, disconnect. Its results are
 * checked from both ends, through the script's globals and the bytes the sensor received. Failed
 * connects and receives come back as false with a text from what(), whereas bad arguments and
 * out-of-range indexes raise Lua errors, which the parameterised cases match by text.
 */
#include <gtest/gtest.h>

#include <string>

#include "device_peers.h"
#include "script_fixture.h"

namespace {

// A plain run: the script reaches the fake sensor through a pseudo-terminal.
class UrgDistanceBinding : public tarn_test::ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    ASSERT_TRUE(pty.ok());
    set_global("PATH", pty.path());
  }

  // Declared before peer so that it outlives the peer's thread, which reads and writes through it.
  tarn_test::PtyLink pty;
  tarn_test::SensorPeer peer{pty};
};

TEST_F(UrgDistanceBinding, ScriptConnectsScansAndReadsSteps) {
  // A distance that differs at each step exposes an index shifted by even one: step 384 gives 3000
  // - 384 = 2616 and step 725 gives 2275.
  peer.configure([](tarn::scip_fake::FakeSensor& s) { s.distance = [](int step) { return 3000L - step; }; });
  ASSERT_EQ(error_of("urg = mUrgDistance()\n"
                     "connected = urg:connect(PATH, 115200)\n"
                     "text = urg:what()\n"
                     "dmin = urg:minDistance()\n"
                     "urg:requestData()\n"
                     "received = urg:receiveData()\n"
                     "front = urg:deg2index(0)\n"
                     "left = urg:deg2index(90)\n"
                     "at_front = urg:at(front)\n"
                     "below = urg:at(43)\n"
                     "last = urg:at(725)\n"
                     "ok, beyond = pcall(function() return urg:at(726) end)\n"
                     "urg:disconnect()\n"),
            "");
  // 90 degrees lies 640 - 384 = 256 steps from the front, so a full turn is 1024 steps. Step 43,
  // just before the requested range, reads as 0, while 726, just past it, raises; pcall catches
  // that so the script still reaches disconnect.
  const std::pair<const char*, const char*> expected[] = {
      {"connected", "true"}, {"text", "connected."}, {"dmin", "20"}, {"received", "true"}, {"front", "384"},
      {"left", "640"},       {"at_front", "2616"},   {"below", "0"}, {"last", "2275"},     {"ok", "false"}};
  for (const auto& e : expected) EXPECT_EQ(value_of(e.first), e.second) << e.first;
  EXPECT_NE(value_of("beyond").find("at: index 726 is beyond the last scan"), std::string::npos)
      << value_of("beyond");
  // The script can finish before the peer has read the last command, so the byte checks wait for
  // all five. This also ensures that there are enough bytes for the substr below.
  ASSERT_TRUE(peer.waitForRequests(5));
  const std::string bytes = peer.bytes();
  // The scan request names steps 0044 to 0725, the range that the reads at 43, 725 and 726 probe.
  EXPECT_NE(bytes.find("GD0044072501\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "QT\n");  // the disconnect
}

TEST_F(UrgDistanceBinding, FailuresAreReportedThroughWhat) {
  // The peer plays no part here, as the path cannot be opened. Only at() needs pcall; the other
  // calls report failure by their return values.
  ASSERT_EQ(error_of("urg = mUrgDistance()\n"
                     "fresh = urg:what()\n"
                     "connected = urg:connect('/nonexistent/tty', 115200)\n"
                     "text = urg:what()\n"
                     "received = urg:receiveData()\n"
                     "ok = pcall(function() return urg:at(0) end)\n"),
            "");
  EXPECT_EQ(value_of("fresh"), "not connected.");
  EXPECT_EQ(value_of("connected"), "false");
  EXPECT_EQ(value_of("text"), "open failed: /nonexistent/tty");
  EXPECT_EQ(value_of("received"), "false");
  EXPECT_EQ(value_of("ok"), "false");
}

struct CallCase {
  const char* name;
  const char* call;
  const char* message;  // a part of the error text
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class UrgDistanceRejects : public tarn_test::ScriptTest, public ::testing::WithParamInterface<CallCase> {};

// Each case must carry a non-empty message, since an empty one would be found in any text, even
// when no error was raised.
TEST_P(UrgDistanceRejects, RaisesALuaError) {
  const std::string error = error_of(std::string("local urg = mUrgDistance()\n") + GetParam().call);
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Lua itself would convert '115200' or '1' to a number, but the binding refuses numeric strings.
// AtBeforeAnyScan passes the argument check and fails on the index, so its message has no call
// signature.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrgDistanceRejects,
    ::testing::Values(
        CallCase{"NilDeviceName", "urg:connect(nil, 115200)",
                 "test:2: connect: the device name must be a string, not nil"},
        CallCase{"NumberDeviceName", "urg:connect(5, 115200)",
                 "test:2: mUrgDistance:connect(device name, baud rate): argument #1 (device "
                 "name) must be a string, got number"},
        CallCase{"StringRate", "urg:connect('/dev/null', '115200')",
                 "test:2: mUrgDistance:connect(device name, baud rate): argument #2 (baud "
                 "rate) must be a number, got string"},
        CallCase{"MissingRate", "urg:connect('/dev/null')",
                 "test:2: mUrgDistance:connect(device name, baud rate): takes 2 arguments, got 1"},
        CallCase{"ExtraArgument", "urg:requestData(1)",
                 "test:2: mUrgDistance:requestData(): takes no arguments, got 1"},
        CallCase{"StringIndex", "urg:at('1')",
                 "test:2: mUrgDistance:at(index): argument #1 (index) must be a number, got string"},
        CallCase{"NilDegrees", "urg:deg2index(nil)",
                 "test:2: mUrgDistance:deg2index(degrees): argument #1 (degrees) must be a "
                 "number, got nil"},
        CallCase{"AtBeforeAnyScan", "urg:at(0)", "test:2: at: index 0 is beyond the last scan"},
        CallCase{"ArgumentToConstructor", "mUrgDistance(1)",
                 "test:2: mUrgDistance(): takes no arguments, got 1"}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; });

}  // namespace
