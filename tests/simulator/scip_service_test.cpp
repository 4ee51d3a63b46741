/*
 * Feeds raw command bytes to a ScipService and compares the text it returns byte for byte, without
 * a socket or a simulator. The fixture's feed passes bytes in and hands back the reply; state such
 * as the laser, a partial line or a held scan request lasts between feeds within one test, while
 * each test starts on a fresh service. GD takes a second step: the command is held until scanReply
 * supplies a time and the ranges. Check characters and encoded numbers are also run through
 * ScipClient, so the two ends are tested against one another.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ScipClient.h"
#include "ScipService.h"

namespace tarn {
namespace {

// The exact replies below spell these values out, so a change here must be made there too. Steps 0
// to 1080 make the 1081 ranges of the long GD test.
SensorParameter utm30lx() {
  SensorParameter p;
  p.model = "MODL:UTM-30LX(Sensor Maker Co.,Ltd.)";
  p.distance_min = 23;
  p.distance_max = 60000;
  p.area_total = 1440;
  p.area_min = 0;
  p.area_max = 1080;
  p.area_front = 540;
  p.scan_rpm = 2400;
  return p;
}

class ScipServiceTest : public ::testing::Test {
 protected:
  // The 4 comes back as the status of SS, hence 04T below; with 0 the same command answers 00P.
  void SetUp() override { service.setParameter(utm30lx(), 4); }

  // Feeding an empty string adds no bytes but still lets the service answer a line it has
  // buffered.
  std::string feed(const std::string& bytes) {
    return service.receive(bytes.data(), static_cast<int>(bytes.size()));
  }

  ScipService service;
};

TEST_F(ScipServiceTest, ParameterBlockIsExact) {
  EXPECT_EQ(feed("PP\n"),
            "PP\n00P\n"
            "MODL:UTM-30LX(Sensor Maker Co.,Ltd.);T\n"
            "DMIN:23;7\nDMAX:60000;J\nARES:1440;^\nAMIN:0;?\nAMAX:1080;Z\nAFRT:540;0\nSCAN:2400;U\n\n");
}

// The line kinds checked against the client's own check-character test.
TEST_F(ScipServiceTest, ParameterLinesPassTheClientsChecks) {
  const std::string reply = feed("PP\n");
  std::vector<std::string> lines;
  // A piece counts as a line once its line end is found, so the blank line closing the reply
  // becomes an empty last entry.
  for (size_t at = 0, end; (end = reply.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(reply.substr(at, end - at));
  }
  // Echo, status, eight parameter lines and the closing blank line.
  ASSERT_EQ(lines.size(), 11u);
  // The check character of the MODL line covers the semicolon too, so one character is cut off
  // here and two in the loop below. For DMIN:23 the codes sum to 455; the low six bits are 7, and
  // 7 + 0x30 is the character 7.
  EXPECT_TRUE(
      ScipClient::checkSum(lines[2].data(), static_cast<int>(lines[2].size()) - 1, lines[2].back(), false));
  for (int i = 3; i < 10; ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE(ScipClient::checkSum(line.data(), static_cast<int>(line.size()) - 2, line.back(), false))
        << line;
  }
}

struct Exchange {
  const char* name;
  std::vector<std::pair<std::string, std::string>> steps;  // bytes in, reply out
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class ScipExchangeTest : public ScipServiceTest, public ::testing::WithParamInterface<Exchange> {};

// The steps of a case run on one service, so their order matters: a second BM answers 02 because
// the first left the laser on.
TEST_P(ScipExchangeTest, RepliesAreExact) {
  for (const auto& step : GetParam().steps) {
    EXPECT_EQ(feed(step.first), step.second) << "after " << step.first;
  }
}

// In CrLfAnsweredWithCr, the line feed left over after the carriage return must neither draw a
// reply nor use up the next call, which has to answer QT.
INSTANTIATE_TEST_SUITE_P(
    Commands, ScipExchangeTest,
    ::testing::Values(Exchange{"BmTwice", {{"BM\n", "BM\n00P\n\n"}, {"BM\n", "BM\n02R\n\n"}}},
                      Exchange{"QtThenBm", {{"QT\n", "QT\n00P\n\n"}, {"BM\n", "BM\n00P\n\n"}}},
                      Exchange{"BmQtBm",
                               {{"BM\n", "BM\n00P\n\n"}, {"QT\n", "QT\n00P\n\n"}, {"BM\n", "BM\n00P\n\n"}}},
                      Exchange{"SsKnownRate", {{"SS115200\n", "SS115200\n04T\n\n"}}},
                      Exchange{"CrLfAnsweredWithCr", {{"BM\r\n", "BM\r00P\r\r"}, {"QT\n", "QT\n00P\n\n"}}},
                      Exchange{"LoneCr",
                               {{"PP\r",
                                 "PP\r00P\rMODL:UTM-30LX(Sensor Maker Co.,Ltd.);T\rDMIN:23;7\rDMAX:60000;J\r"
                                 "ARES:1440;^\rAMIN:0;?\rAMAX:1080;Z\rAFRT:540;0\rSCAN:2400;U\r\r"}}},
                      // Case matters, and neither a near match nor other SCIP commands get a reply.
                      Exchange{"Unanswered",
                               {{"bm\n", ""},
                                {"BM1\n", ""},
                                {"MD0000108001000\n", ""},
                                {"GS0000108001\n", ""},
                                {"\n", ""},
                                {"BM\n", "BM\n00P\n\n"}}},
                      Exchange{"SplitLine", {{"B", ""}, {"M", ""}, {"\n", "BM\n00P\n\n"}}},
                      // One command per call: the second line stays buffered.
                      Exchange{"TwoTogether", {{"BM\nQT\n", "BM\n00P\n\n"}, {"", "QT\n00P\n\n"}, {"", ""}}}),
    [](const ::testing::TestParamInfo<Exchange>& info) { return info.param.name; });

TEST_F(ScipServiceTest, UnknownBitRateIsReportedOnStandardError) {
  ::testing::internal::CaptureStderr();
  const std::string reply = feed("SS009600\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "responseSS: 9600\n");
  EXPECT_EQ(reply, "SS009600\n04T\n\n");

  // Repeats SS with status 0 and a bit rate that is accepted silently.
  service.setParameter(utm30lx(), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(feed("SS019200\n"), "SS019200\n00P\n\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ScipServiceTest, LaserFollowsBmAndQt) {
  EXPECT_TRUE(service.laserOff());
  feed("BM\n");
  EXPECT_FALSE(service.laserOff());
  feed("QT\n");
  EXPECT_TRUE(service.laserOff());
}

TEST_F(ScipServiceTest, GdIsHeldForItsScanAndAnsweredExactly) {
  EXPECT_EQ(feed("GD0044004501\n"), "");
  ASSERT_TRUE(service.scanPending());
  EXPECT_EQ(service.firstStep(), 44);
  EXPECT_EQ(service.lastStep(), 45);
  // Numbers go out six bits per character, each plus 0x30. Time 1000 is 15 x 64 + 40, giving 00?X;
  // 1234 is 19 x 64 + 18, giving 0CB; 5600 gives 1GP. The closing g and m are check characters.
  EXPECT_EQ(service.scanReply(1000, {1234, 5600}), "GD0044004501\n00P\n00?Xg\n0CB1GPm\n\n");
  EXPECT_FALSE(service.scanPending());
}

TEST_F(ScipServiceTest, GdReplyIsCutIntoLinesOf64) {
  feed("GD0000108001\r");
  std::vector<long> ranges(1081);
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = static_cast<long>(i * 37);
  ranges[5] = -6;  // noise can go below zero: its low 18 bits go out
  const std::string reply = service.scanReply(0x1234567, ranges);

  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = reply.find('\r', at)) != std::string::npos; at = end + 1) {
    lines.push_back(reply.substr(at, end - at));
  }
  ASSERT_EQ(reply.find('\n'), std::string::npos);
  // 1081 ranges of three characters make 3243: 50 lines of 64 and one of 43, each with a check
  // character added. Echo, status and time come before them, the blank line after.
  ASSERT_EQ(lines.size(), 2u + 1u + 51u + 1u);
  EXPECT_EQ(lines[0], "GD0000108001");
  EXPECT_EQ(lines[1], "00P");
  // Four characters carry 24 bits, so the top digit of 0x1234567 is lost.
  EXPECT_EQ(ScipClient::decode(lines[2].data(), 4), 0x234567);
  std::string data;
  for (size_t i = 3; i < 54; ++i) {
    const std::string& line = lines[i];
    EXPECT_EQ(line.size(), i < 53 ? 65u : 44u) << i;
    EXPECT_TRUE(ScipClient::checkSum(line.data(), static_cast<int>(line.size()) - 1, line.back(), false))
        << i;
    // 64 is not a multiple of 3, so a range can straddle two lines; the lines are joined without
    // their check characters before decoding.
    data += line.substr(0, line.size() - 1);
  }
  EXPECT_EQ(lines.back(), "");
  ASSERT_EQ(data.size(), 3u * 1081u);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The mask turns -6 into 262138; the other ranges, at most 39960, pass unchanged.
    ASSERT_EQ(ScipClient::decode(data.data() + 3 * i, 3), ranges[i] & 0x3FFFF) << i;
  }
}

class FaultyGdTest : public ScipServiceTest, public ::testing::WithParamInterface<const char*> {};

// Each is ignored like an unknown command, and the next command still works.
TEST_P(FaultyGdTest, IsIgnored) {
  EXPECT_EQ(feed(GetParam()), "");
  EXPECT_FALSE(service.scanPending());
  EXPECT_EQ(feed("BM\n"), "BM\n00P\n\n");
}

// Covers missing digits, a first step beyond the last (100 to 50), and a blank, sign or letter
// where a digit belongs.
INSTANTIATE_TEST_SUITE_P(Lines, FaultyGdTest,
                         ::testing::Values("GD\n", "GD00001080\n", "GD000010800\n", "GD0100005001\n",
                                           "GD 000108001\n", "GD00-1108001\n", "GD000010800x\n",
                                           "GD0000+08001\n"));

TEST_F(ScipServiceTest, FullBufferWithoutLineEndIsDropped) {
  const std::string junk(ScipService::kBufferSize, 'x');
  EXPECT_EQ(feed(junk), "");
  EXPECT_EQ(service.room(), ScipService::kBufferSize);
  EXPECT_EQ(feed("BM\n"), "BM\n00P\n\n");
}

// Without the clear, BM would be read as the tail of GD00001 and get no answer.
TEST_F(ScipServiceTest, ClearForgetsAnUnfinishedLine) {
  feed("GD00001");
  service.clear();
  EXPECT_EQ(service.room(), ScipService::kBufferSize);
  EXPECT_EQ(feed("BM\n"), "BM\n00P\n\n");
}

}  // namespace
}  // namespace tarn
