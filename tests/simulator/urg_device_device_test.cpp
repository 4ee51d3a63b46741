// The simulated range finder seen from a raw loopback socket: exact bytes,
// and the simulated millisecond in which each reply goes out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ModelManager.h"
#include "OdeHandler.h"
#include "ScipClient.h"
#include "UrgDevice_device.h"
#include "raw_client.h"
#include "urg_test_world.h"

namespace {

using RawClient = tarn_test::RawClientOf<std::string>;

using tarn_test::UrgWorld;

class SimulatedUrgTest : public ::testing::Test {
 protected:
  // Steps one millisecond at a time until bytes arrive or limit steps have
  // gone; the steps taken go to *steps.
  std::string stepUntilReply(RawClient& client, int limit, int* steps = nullptr) {
    std::string got;
    int n = 0;
    while (got.empty() && n < limit) {
      world.step(1);
      ++n;
      got = client.take();
    }
    if (steps) *steps = n;
    return got;
  }

  // One command and its reply within a scan period or two.
  std::string exchange(RawClient& client, const std::string& command) {
    EXPECT_TRUE(client.send(command));
    return stepUntilReply(client, 60);
  }

  UrgWorld world;
};

TEST_F(SimulatedUrgTest, ParameterBlockIsExact) {
  RawClient client(world.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(exchange(client, "PP\n"),
            "PP\n00P\n"
            "MODL:UTM-30LX(Sensor Maker Co.,Ltd.);T\n"
            "DMIN:23;7\nDMAX:60000;J\nARES:1440;^\nAMIN:0;?\nAMAX:1080;Z\nAFRT:540;0\nSCAN:2400;U\n\n");
}

TEST_F(SimulatedUrgTest, LaserCommands) {
  RawClient client(world.port());
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n00P\n\n");
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n02R\n\n");
  EXPECT_EQ(exchange(client, "QT\n"), "QT\n00P\n\n");
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n00P\n\n");
}

TEST_F(SimulatedUrgTest, UnknownBitRateGoesToStandardError) {
  RawClient client(world.port());
  ::testing::internal::CaptureStderr();
  const std::string reply = exchange(client, "SS009600\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "responseSS: 9600\n");
  EXPECT_EQ(reply, "SS009600\n04T\n\n");
}

TEST_F(SimulatedUrgTest, CrLfCommandIsAnsweredWithCr) {
  RawClient client(world.port());
  EXPECT_EQ(exchange(client, "BM\r\n"), "BM\r00P\r\r");
  // The LF went with the command: the next line is a command of its own.
  EXPECT_EQ(exchange(client, "QT\n"), "QT\n00P\n\n");
}

// Lines that arrive together are answered in turn, one per scan period,
// without the client sending anything more; each reply ends as its own line
// did, whichever line end comes later in the buffer.
TEST_F(SimulatedUrgTest, CommandsArrivingTogetherAreAnsweredOnePerPeriod) {
  RawClient client(world.port());
  ASSERT_TRUE(client.send("QT\nBM\nBM\r"));
  int steps = 0;
  EXPECT_EQ(stepUntilReply(client, 60), "QT\n00P\n\n");
  EXPECT_EQ(stepUntilReply(client, 60, &steps), "BM\n00P\n\n");
  EXPECT_EQ(steps, 25);
  EXPECT_EQ(stepUntilReply(client, 60, &steps), "BM\r02R\r\r");
  EXPECT_EQ(steps, 25);
  EXPECT_EQ(stepUntilReply(client, 60), "");
}

// Line ends alone are no commands: the command behind any number of them is
// answered in the first scan period.
TEST_F(SimulatedUrgTest, LineEndsAloneCostNoScanPeriod) {
  RawClient client(world.port());
  std::string lineEnds;
  for (int i = 0; i < 1000; ++i) lineEnds += i % 2 ? "\r\n" : "\n";
  ASSERT_TRUE(client.send(lineEnds + "BM\n"));
  int steps = 0;
  EXPECT_EQ(stepUntilReply(client, 60, &steps), "BM\n00P\n\n");
  EXPECT_LE(steps, 25);
}

TEST_F(SimulatedUrgTest, FaultyGdGetsNoReplyAndTheNextCommandDoes) {
  RawClient client(world.port());
  EXPECT_EQ(exchange(client, "GD0100005001\n"), "");
  EXPECT_EQ(exchange(client, "GD00\n"), "");
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n00P\n\n");
}

TEST_F(SimulatedUrgTest, FullBufferWithoutLineEndIsDroppedAndTheSensorHearsAgain) {
  RawClient client(world.port());
  EXPECT_EQ(exchange(client, std::string(127, 'x')), "");
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n00P\n\n");
}

TEST_F(SimulatedUrgTest, ClientThatLeavesBeforeItsReplyThenTheNextClient) {
  {
    RawClient first(world.port());
    EXPECT_EQ(exchange(first, "BM\n"), "BM\n00P\n\n");
    ASSERT_TRUE(first.send("GD0000108001\n"));
    world.step(25);  // read in the next scan-done millisecond
    first.close();
    world.step(50);  // the reply goes into the closed connection
  }
  RawClient second(world.port());
  EXPECT_EQ(exchange(second, "BM\n"), "BM\n02R\n\n");
}

TEST_F(SimulatedUrgTest, UnfinishedLineOfAGoneClientIsForgotten) {
  {
    RawClient first(world.port());
    EXPECT_EQ(exchange(first, "BM\n"), "BM\n00P\n\n");
    ASSERT_TRUE(first.send("GD00"));
    world.step(25);
    first.close();
    world.step(25);
  }
  RawClient second(world.port());
  EXPECT_EQ(exchange(second, "QT\n"), "QT\n00P\n\n");
}

struct LeftBehind {
  const char* name;
  std::string bytes;
};

void PrintTo(const LeftBehind& c, std::ostream* os) { *os << c.name; }

class SimulatedUrgLeftBehindTest : public SimulatedUrgTest,
                                   public ::testing::WithParamInterface<LeftBehind> {};

// A client that sent line ends (and an unfinished line) and closed: what it
// left is dropped, and the next client is served within a few scan periods
// rather than one period per line.
TEST_P(SimulatedUrgLeftBehindTest, TheNextClientIsServedSoon) {
  const std::string& bytes = GetParam().bytes;
  std::atomic<bool> connected{false};
  // Its sends may fill the kernel's buffers, which only the stepping world
  // empties: the first client sends from a thread of its own.
  std::thread first([&] {
    RawClient client(world.port());
    connected = client.connected();
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(client.fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  ASSERT_TRUE(tarn_test::wait_for([&] { return connected.load(); }));
  world.step(1);  // the first client is taken
  RawClient second(world.port());
  ASSERT_TRUE(second.send("QT\n"));
  std::string got;
  int steps = 0;
  while (got.size() < 8 && steps < 1000) {
    world.step(1);
    ++steps;
    got += second.take();
  }
  first.join();
  EXPECT_EQ(got, "QT\n00P\n\n");
  EXPECT_LE(steps, 6 * 25);
}

INSTANTIATE_TEST_SUITE_P(Clients, SimulatedUrgLeftBehindTest,
                         ::testing::Values(LeftBehind{"TwoThousandLineFeeds", std::string(2000, '\n')},
                                           LeftBehind{"ThreeHundredKilobytesOfCrLf",
                                                      [] {
                                                        std::string s;
                                                        for (int i = 0; i < 150000; ++i) s += "\r\n";
                                                        return s + "GD00";
                                                      }()}),
                         [](const ::testing::TestParamInfo<LeftBehind>& info) { return info.param.name; });

struct HalfClose {
  const char* name;
  const char* request;
  std::vector<std::string> echoes;  // of the replies, in order
};

void PrintTo(const HalfClose& c, std::ostream* os) { *os << c.name; }

class SimulatedUrgHalfCloseTest : public SimulatedUrgTest, public ::testing::WithParamInterface<HalfClose> {};

// A client that has only stopped sending still reads: every request it made
// is answered, whole, and then the sensor closes the connection.
TEST_P(SimulatedUrgHalfCloseTest, RequestsAreAnsweredThenTheClientIsDropped) {
  const HalfClose& c = GetParam();
  RawClient client(world.port());
  ASSERT_TRUE(client.send(c.request));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  std::string got;
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    world.step(1);
    got += client.take();
    char byte;
    closed = client.readOne(&byte) == 0;
  }
  EXPECT_TRUE(closed);
  std::vector<std::string> replies;
  for (size_t at = 0, end; (end = got.find("\n\n", at)) != std::string::npos; at = end + 2) {
    replies.push_back(got.substr(at, end + 2 - at));
  }
  ASSERT_EQ(replies.size(), c.echoes.size()) << got;
  size_t total = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].compare(0, c.echoes[i].size() + 5, c.echoes[i] + "\n00P\n"), 0) << replies[i];
    total += replies[i].size();
  }
  EXPECT_EQ(total, got.size());
  // The next client is served.
  RawClient next(world.port());
  EXPECT_EQ(exchange(next, "QT\n"), "QT\n00P\n\n");
}

INSTANTIATE_TEST_SUITE_P(Requests, SimulatedUrgHalfCloseTest,
                         ::testing::Values(HalfClose{"Parameters", "PP\n", {"PP"}},
                                           HalfClose{"Scan", "BM\nGD0000000201\n", {"BM", "GD0000000201"}},
                                           HalfClose{"ThreeTogether", "QT\nBM\nPP\n", {"QT", "BM", "PP"}}),
                         [](const ::testing::TestParamInfo<HalfClose>& info) { return info.param.name; });

TEST_F(SimulatedUrgTest, PausedTimeSendsNothing) {
  RawClient client(world.port());
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n00P\n\n");
  world.engine().pause();
  const int tick = world.engine().ticks();
  ASSERT_TRUE(client.send("QT\n"));
  tarn_test::fake_now() += 200;
  // A paused clock is not even read, so nothing marks the passes: give the
  // loop a bounded while in which a reply would show.
  EXPECT_FALSE(client.waitForBytes(100));
  EXPECT_EQ(world.engine().ticks(), tick);
  world.engine().play();
  EXPECT_EQ(stepUntilReply(client, 30), "QT\n00P\n\n");
}

TEST_F(SimulatedUrgTest, DeletingTheSensorClosesItsClientAndListenerAndLeavesTheWorld) {
  RawClient client(world.port());
  EXPECT_EQ(exchange(client, "BM\n"), "BM\n00P\n\n");
  tarn::OdeHandler ode;
  tarn::ModelManager models;
  world.engine().lock();
  const size_t records = models.models().size();
  const int geoms = dSpaceGetNumGeoms(ode.space());
  world.engine().unlock();

  world.deleteSensor();
  world.engine().lock();
  EXPECT_EQ(models.models().size(), records - 1);
  EXPECT_EQ(dSpaceGetNumGeoms(ode.space()), geoms - 1);
  world.engine().unlock();
  // The client sees the close; nobody listens on the port any more.
  char byte;
  ASSERT_TRUE(client.waitForBytes(5000));
  EXPECT_EQ(client.readOne(&byte), 0);
  RawClient late(world.port());
  EXPECT_FALSE(late.connected());
}

// ---- timing ----------------------------------------------------------------

struct TimingCase {
  const char* name;
  const char* type;   // null: the default set
  const char* laser;  // the first command, which also marks the scan-done millisecond
  const char* gd;
  int period;
  int readAt;     // the scan-done millisecond within the period
  int scanStart;  // the millisecond in which the scan begins (its time stamp)
  size_t values;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class SimulatedUrgTimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(SimulatedUrgTimingTest, GdIsReadScannedAndAnsweredInItsMilliseconds) {
  const TimingCase& c = GetParam();
  UrgWorld world(c.type);
  world.wall(1.0);
  RawClient client(world.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(std::string(c.laser) + "\n"));

  // The scan clock counts from the millisecond in which the client is taken.
  auto stepTo = [&](int c0, int steps) {
    std::string got;
    for (int i = 0; i < steps && got.empty(); ++i) {
      world.step(1);
      got = client.take();
      if (!got.empty()) {
        EXPECT_EQ(c0 + i + 1, c0 + steps) << "reply one or more milliseconds early";
      }
    }
    return got;
  };
  EXPECT_EQ(stepTo(0, c.readAt), std::string(c.laser) + "\n00P\n\n");
  ASSERT_TRUE(client.send(std::string(c.gd) + "\n"));
  EXPECT_EQ(stepTo(c.readAt, c.period), "");  // the GD line is read, not answered
  const std::string reply = stepTo(c.readAt + c.period, c.period);

  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = reply.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(reply.substr(at, end - at));
  }
  const size_t chars = 3 * c.values;
  const size_t dataLines = (chars + 63) / 64;
  ASSERT_EQ(lines.size(), 3 + dataLines + 1);
  EXPECT_EQ(lines[0], c.gd);
  EXPECT_EQ(lines[1], "00P");
  EXPECT_EQ(tarn::ScipClient::decode(lines[2].data(), 4), c.scanStart);
  for (size_t i = 0; i < dataLines; ++i) {
    const std::string& line = lines[3 + i];
    EXPECT_EQ(line.size(), (i + 1 < dataLines ? 64 : chars - 64 * (dataLines - 1)) + 1) << i;
  }
  EXPECT_EQ(lines.back(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, SimulatedUrgTimingTest,
    ::testing::Values(TimingCase{"Utm30lx", nullptr, "BM", "GD0000108001", 25, 24, 54, 1081},
                      TimingCase{"Utm30lxLaserOff", nullptr, "QT", "GD0000108001", 25, 24, 54, 1081},
                      TimingCase{"Urg04lx", "URG-04LX", "BM", "GD0044072501", 100, 86, 217, 682}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

}  // namespace
