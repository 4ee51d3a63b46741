#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "ScalableTicks.h"

namespace {

// The clock runs on a fake source that only moves when a case says so.
class ScalableTicksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.setTicksFunction([this] {
      ++reads;
      return source;
    });
  }

  // Steps, separated by spaces: play, pause, start, faster, slower (each with
  // an optional *N to repeat it), +N moves the source on by N ms, =N expects
  // the clock to read N.
  void run(const std::string& script) {
    std::istringstream steps(script);
    std::string step;
    while (steps >> step) {
      SCOPED_TRACE("step \"" + step + "\" of \"" + script + "\"");
      if (step[0] == '+') {
        source += std::stoi(step.substr(1));
      } else if (step[0] == '=') {
        EXPECT_EQ(clock.ticks(), std::stoi(step.substr(1)));
      } else {
        const auto star = step.find('*');
        const int repeat = star == std::string::npos ? 1 : std::stoi(step.substr(star + 1));
        const std::string op = step.substr(0, star);
        for (int i = 0; i < repeat; ++i) {
          if (op == "play") clock.play();
          else if (op == "pause") clock.pause();
          else if (op == "start") clock.start();
          else if (op == "faster") clock.moreFaster();
          else if (op == "slower") clock.moreSlower();
          else if (op == "ticks") clock.ticks();
          else FAIL() << "unknown step";
        }
      }
    }
  }

  int source = 1000;
  int reads = 0;
  tarn::ScalableTicks clock;
};

struct Script {
  const char* name;
  const char* steps;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const Script& c) { return out << c.name; }

class ScalableTicksScript : public ScalableTicksTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ScalableTicksScript, Reads) { run(GetParam().steps); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ScalableTicksScript,
    ::testing::Values(
        Script{"PausedAtStartStandsStill", "=0 +500 =0 pause =0 +10 pause =0"},
        Script{"PlayRunsAtRateOne", "play +100 =100 +1 =101"},
        Script{"PauseHoldsAndPlayResumes", "play +100 pause =100 +50 =100 play +30 =130"},
        Script{"FasterBeforePlayKeepsTheRate", "faster play +100 =200"},
        Script{"SlowerBeforePlayKeepsTheRate", "slower play +100 =50"},
        Script{"FasterWhilePausedStaysPaused", "faster +100 =0 faster =0 play +1 =4"},
        Script{"FasterWhileRunningBanksFirst", "play +10 faster =10 +10 =30"},
        Script{"SlowerWhileRunningBanksFirst", "play +10 slower =10 +10 =15"},
        Script{"PlayOnARunningClockBanksAndReturnsToRateOne", "play faster*2 +10 =40 play =40 +10 =50"},
        Script{"PlayOnAPausedClockKeepsItsRate", "play faster +10 =20 pause +100 =20 play +10 =40"},
        Script{"HalfRateDropsTheFractionOfEachBank", "slower play +3 =1 pause =1 play +3 pause play +3 pause =3"},
        Script{"HalfRateKeepsTheFractionUntilBanked", "slower play +3 =1 +1 =2"},
        Script{"StartDropsTheStretchInProgress", "play +10 start =0 +5 =5"},
        Script{"StartKeepsTheRate", "faster start +10 =20"},
        Script{"ScaledStretchSaturates", "faster*40 play +1000 =2147483647 +1000 =2147483647"},
        Script{"BankedTotalSaturates", "faster*30 play +4 pause =2147483647 play +1000 =2147483647"},
        Script{"InfiniteRateCountsNothingForNoTime", "faster*1100 play =0 +1 =2147483647"},
        Script{"RateHalvedToZeroStandsStill", "slower*1100 play +1000000 =0"}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// Source time between the reading that banks and the reading that starts the
// next stretch is lost, so each operation must read the source no more often
// than it has to.
struct ReadCase {
  const char* name;
  const char* before;
  const char* op;
  int reads;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class ScalableTicksReads : public ScalableTicksTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ScalableTicksReads, ReadTheSourceOnlyWhereNeeded) {
  run(GetParam().before);
  reads = 0;
  run(GetParam().op);
  EXPECT_EQ(reads, GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ScalableTicksReads,
    ::testing::Values(ReadCase{"TicksPaused", "", "ticks", 0}, ReadCase{"TicksRunning", "play", "ticks", 1},
                      ReadCase{"PlayPaused", "", "play", 1}, ReadCase{"PlayRunning", "play", "play", 2},
                      ReadCase{"PausePaused", "", "pause", 0}, ReadCase{"PauseRunning", "play", "pause", 1},
                      ReadCase{"StartPaused", "", "start", 1},
                      ReadCase{"FasterPaused", "", "faster", 1}, ReadCase{"FasterRunning", "play", "faster", 2},
                      ReadCase{"SlowerRunning", "play", "slower", 2}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(ScalableTicksTest, SourceThatWrapsStillCounts) {
  source = INT_MAX - 5;
  clock.play();
  source = INT_MIN + 4;  // 10 ms later
  EXPECT_EQ(clock.ticks(), 10);
}

// A stretch that outlasts one 32-bit difference of the source (here three
// times 2^30 ms at rate 1/4, read as the physics thread reads it, often): the
// scaled time goes on instead of going back when the source wraps.
TEST_F(ScalableTicksTest, StretchLongerThanTheIntRangeOfTheSourceKeepsCounting) {
  run("slower*2 play");
  std::uint32_t now = static_cast<std::uint32_t>(source);
  for (int quarter = 1; quarter <= 12; ++quarter) {
    now += 1u << 28;
    source = static_cast<int>(static_cast<std::int64_t>(now) - (now > INT_MAX ? 4294967296LL : 0));
    EXPECT_EQ(clock.ticks(), quarter * (1 << 26)) << "after " << quarter << " times 2^28 ms";
  }
  clock.pause();
  EXPECT_EQ(clock.ticks(), 3 * (1 << 28));
}

TEST_F(ScalableTicksTest, EmptySourceIsIgnored) {
  clock.setTicksFunction(nullptr);
  run("play +25 =25");
}

TEST_F(ScalableTicksTest, NewSourceCountsFromTheNextPlay) {
  run("play +10 pause");
  int other = -500;
  clock.setTicksFunction([&other] { return other; });
  other += 1000;
  EXPECT_EQ(clock.ticks(), 10);
  clock.play();
  other += 7;
  EXPECT_EQ(clock.ticks(), 17);
}

}  // namespace
