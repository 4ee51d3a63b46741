#include "Coordinate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

char const kNoChild[] = "Coordinte::offset(): no child.\n";

// Poses compared member by member; angles by their exact radians, since the
// conversions add and subtract them without rounding.
void ExpectPose(Position<long> const& actual, long x, long y, Angle const& angle) {
  EXPECT_EQ(actual.x, x);
  EXPECT_EQ(actual.y, y);
  EXPECT_EQ(actual.rad(), angle.toRad());
}

// Each test leaves the root's table as it found it: frames are locals.
class CoordinateTest : public ::testing::Test {
 protected:
  void SetUp() override { rootChildrenBefore_ = Coordinate::root()->children().size(); }
  void TearDown() override { EXPECT_EQ(Coordinate::root()->children().size(), rootChildrenBefore_); }

 private:
  std::size_t rootChildrenBefore_ = 0;
};

TEST_F(CoordinateTest, RootIsOneFrameWithoutParent) {
  Coordinate* const root = Coordinate::root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Coordinate::root(), root);
  EXPECT_EQ(root->parent(), nullptr);
}

TEST_F(CoordinateTest, DefaultFrameHangsBelowRootAtTheOrigin) {
  Coordinate frame;
  EXPECT_EQ(frame.parent(), Coordinate::root());
  EXPECT_EQ(Coordinate::root()->children().count(&frame), 1u);
  testing::internal::CaptureStderr();
  ExpectPose(Coordinate::root()->offset(&frame), 0, 0, Angle());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(frame.children().empty());
}

TEST_F(CoordinateTest, DefaultFramesConvertUnchanged) {
  Coordinate const a;
  Coordinate const b;
  Position<long> const p(-1234, 5678, deg(30));
  ExpectPose(a.convertFrom(p, &b), -1234, 5678, deg(30));
  ExpectPose(b.convertFrom(p, &a), -1234, 5678, deg(30));
  ExpectPose(Coordinate::root()->convertFrom(p, &a), -1234, 5678, deg(30));
  ExpectPose(a.convertFrom(p, Coordinate::root()), -1234, 5678, deg(30));
}

TEST_F(CoordinateTest, MissingChildIsReportedOnStandardError) {
  Coordinate const stranger;
  Coordinate const other;
  testing::internal::CaptureStderr();
  Position<long> const off = other.offset(&stranger);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoChild);
  ExpectPose(off, 0, 0, Angle());
}

TEST_F(CoordinateTest, DestroyedFrameLeavesItsParent) {
  // On the heap, as devices are: deleted at shutdown by another owner.
  auto frame = std::make_unique<Coordinate>();
  Coordinate* const gone = frame.get();
  frame.reset();
  EXPECT_EQ(Coordinate::root()->children().count(gone), 0u);
  testing::internal::CaptureStderr();
  Position<long> const off = Coordinate::root()->offset(gone);  // the address is only looked up
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoChild);
  ExpectPose(off, 0, 0, Angle());
}

TEST_F(CoordinateTest, ReparentingToTheSameParentOverwrites) {
  Coordinate frame;
  std::size_t const entries = Coordinate::root()->children().size();
  frame.setOriginTo(Position<long>(5, 6, deg(10)), Coordinate::root());
  frame.setOriginTo(Position<long>(-7, 8, deg(20)), Coordinate::root());
  EXPECT_EQ(Coordinate::root()->children().size(), entries);
  EXPECT_EQ(frame.parent(), Coordinate::root());
  ExpectPose(Coordinate::root()->offset(&frame), -7, 8, deg(20));
}

TEST_F(CoordinateTest, ReparentingMovesTheEntry) {
  Coordinate parent;
  Coordinate child;
  child.setOriginTo(Position<long>(100, 0, Angle()), &parent);
  EXPECT_EQ(child.parent(), &parent);
  EXPECT_EQ(Coordinate::root()->children().count(&child), 0u);
  EXPECT_EQ(parent.children(), std::set<Coordinate*>{&child});
  ExpectPose(parent.offset(&child), 100, 0, Angle());
  child.setOriginTo(Position<long>(), Coordinate::root());
  EXPECT_TRUE(parent.children().empty());
}

// A frame placed below the root at (1000, 0, 90 degrees).
struct Conversion {
  char const* name;
  bool fromA;  // the source frame: A, or else the root
  bool intoA;  // the target frame: A, or else the root
  Position<long> pose;
  Position<long> expected;
};
void PrintTo(Conversion const& c, std::ostream* os) { *os << c.name; }

class CoordinateQuarterTurnTest : public ::testing::TestWithParam<Conversion> {
 protected:
  void SetUp() override { a_.setOriginTo(Position<long>(1000, 0, deg(90)), Coordinate::root()); }
  Coordinate const* frame(bool isA) const { return isA ? &a_ : Coordinate::root(); }

 private:
  Coordinate a_;
};

TEST_P(CoordinateQuarterTurnTest, Converts) {
  Conversion const& c = GetParam();
  Position<long> const got = frame(c.intoA)->convertFrom(c.pose, frame(c.fromA));
  ExpectPose(got, c.expected.x, c.expected.y, c.expected.angle);
}

INSTANTIATE_TEST_SUITE_P(
    FrameAt1000And90Degrees, CoordinateQuarterTurnTest,
    ::testing::Values(
        Conversion{"AlongXOfAIntoRoot", true, false, Position<long>(10, 0, Angle()),
                   Position<long>(1000, 10, deg(90))},
        Conversion{"RootIntoA", false, true, Position<long>(1000, 10, deg(90)), Position<long>(10, 0, Angle())},
        Conversion{"OriginOfAIntoRoot", true, false, Position<long>(), Position<long>(1000, 0, deg(90))},
        Conversion{"AlongYOfAIntoRoot", true, false, Position<long>(0, 10, Angle()),
                   Position<long>(990, 0, deg(90))},
        Conversion{"NegativeIntoRoot", true, false, Position<long>(-20, 5, deg(30)),
                   Position<long>(995, -20, deg(30) + deg(90))},
        Conversion{"RootOriginIntoA", false, true, Position<long>(), Position<long>(0, 1000, Angle() - deg(90))},
        Conversion{"AIntoA", true, true, Position<long>(10, -3, deg(45)),
                   Position<long>(10, -3, deg(45) + deg(90) - deg(90))},
        Conversion{"RootIntoRoot", false, false, Position<long>(10, -3, deg(45)),
                   Position<long>(10, -3, deg(45))}),
    [](::testing::TestParamInfo<Conversion> const& info) { return std::string(info.param.name); });

TEST_F(CoordinateTest, SameFrameIsUnchangedWhenNoOriginTurns) {
  Coordinate a;
  a.setOriginTo(Position<long>(1000, -250, Angle()), Coordinate::root());
  Coordinate b;
  b.setOriginTo(Position<long>(-33, 77, Angle()), &a);
  Position<long> const p(10, 20, deg(30));
  ExpectPose(a.convertFrom(p, &a), 10, 20, deg(30));
  ExpectPose(b.convertFrom(p, &b), 10, 20, deg(30));
  ExpectPose(Coordinate::root()->convertFrom(p, &b), 10 - 33 + 1000, 20 + 77 - 250, deg(30));
}

TEST_F(CoordinateTest, NestedFramesApplyEveryLevel) {
  Coordinate a;
  a.setOriginTo(Position<long>(1000, 0, deg(90)), Coordinate::root());
  Coordinate b;
  b.setOriginTo(Position<long>(100, 0, deg(90)), &a);
  // In a: (0, 10) + (100, 0); in the root: (-10, 100) + (1000, 0).
  Position<long> const inRoot = Coordinate::root()->convertFrom(Position<long>(10, 0, Angle()), &b);
  ExpectPose(inRoot, 990, 100, deg(90) + deg(90));
  ExpectPose(b.convertFrom(inRoot, Coordinate::root()), 10, 0, deg(90) + deg(90) - deg(90) - deg(90));
  ExpectPose(a.convertFrom(Position<long>(10, 0, Angle()), &b), 100, 10, deg(90));
}

TEST_F(CoordinateTest, CallsUpdateOriginOnTargetThenSource) {
  class Recording : public Coordinate {
   public:
    Recording(std::string* log, char name) : log_(log), name_(name) {}
    void updateOrigin() const override { log_->push_back(name_); }

   private:
    std::string* log_;
    char name_;
  };
  std::string log;
  Recording const target(&log, 'T');
  Recording const source(&log, 'S');
  target.convertFrom(Position<long>(), &source);
  EXPECT_EQ(log, "TS");
  Coordinate const& base = source;  // the hook is virtual
  log.clear();
  base.convertFrom(Position<long>(), &target);
  EXPECT_EQ(log, "ST");
}

// The double nearest pi/6 has a sine just short of 0.5; a neighbour of it has
// a sine of exactly 0.5 on this libm. Rotating (x, 0) by it gives y = x / 2
// exactly, a tie for odd x.
bool FindExactSixthOfHalfTurn(double* radians) {
  double t = 3.141592653589793 / 6;
  for (int i = 0; i < 64; ++i) t = std::nextafter(t, 0.0);
  for (int i = 0; i < 128; ++i, t = std::nextafter(t, 1.0)) {
    if (std::sin(t) == 0.5) {
      *radians = t;
      return true;
    }
  }
  return false;
}

struct Tie {
  char const* name;
  long x;
  long y;  // x / 2, the half going to the even neighbour
  long yByStdRound;
};
void PrintTo(Tie const& c, std::ostream* os) { *os << c.name; }

// Frame A below the root at (0, 0, t) with sin(t) exactly 0.5.
class CoordinateTieTest : public CoordinateTest {
 protected:
  void SetUp() override {
    CoordinateTest::SetUp();
    if (!FindExactSixthOfHalfTurn(&t_)) GTEST_SKIP() << "no double near pi/6 has a sine of exactly 0.5 here";
    a_.setOriginTo(Position<long>(0, 0, rad(t_)), Coordinate::root());
  }

  double t_ = 0.0;
  Coordinate a_;
};

class CoordinateRoundingTieTest : public CoordinateTieTest, public ::testing::WithParamInterface<Tie> {};

TEST_P(CoordinateRoundingTieTest, HalvesGoToTheEvenNeighbour) {
  Tie const& c = GetParam();
  Position<long> const got = Coordinate::root()->convertFrom(Position<long>(c.x, 0, Angle()), &a_);
  EXPECT_EQ(got.y, c.y);
  EXPECT_EQ(got.x, static_cast<long>(std::nearbyint(std::cos(t_) * static_cast<double>(c.x))));
  EXPECT_EQ(got.rad(), t_);
  // The table's point: std::round takes halves away from zero.
  EXPECT_EQ(static_cast<long>(std::round(0.5 * static_cast<double>(c.x))), c.yByStdRound);
}

INSTANTIATE_TEST_SUITE_P(
    SineOfExactlyOneHalf, CoordinateRoundingTieTest,
    ::testing::Values(Tie{"OneHalfDown", 1, 0, 1}, Tie{"OneAndAHalfUp", 3, 2, 2}, Tie{"TwoAndAHalfDown", 5, 2, 3},
                      Tie{"ThreeAndAHalfUp", 7, 4, 4}, Tie{"MinusTwoAndAHalfUp", -5, -2, -3},
                      Tie{"WholeStaysWhole", 8, 4, 4}),
    [](::testing::TestParamInfo<Tie> const& info) { return std::string(info.param.name); });

TEST_F(CoordinateTieTest, EveryStepRounds) {
  // Up: (5, 0) turns to (4.33, 2.5) and rounds to (4, 2); down: (4, 2) turns
  // back to (4.46, -0.27) and rounds to (4, 0), not to the (5, 0) that one
  // rounding at the end would give.
  ExpectPose(a_.convertFrom(Position<long>(5, 0, Angle()), &a_), 4, 0, rad(t_) - rad(t_));
}

TEST_F(CoordinateTest, ConcurrentConversionsOnlyRead) {
  Coordinate a;
  a.setOriginTo(Position<long>(1000, 0, deg(90)), Coordinate::root());
  Coordinate b;
  b.setOriginTo(Position<long>(-40, 25, deg(45)), Coordinate::root());
  Position<long> const p(123, -456, deg(10));
  Position<long> const expected = b.convertFrom(p, &a);
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < mismatches.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        Position<long> const got = b.convertFrom(p, &a);
        if (got.x != expected.x || got.y != expected.y || got.rad() != expected.rad()) ++mismatches[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Statics go in reverse order at exit, so a registry made before the first
// frame outlives the root and may delete its frames only after it.
TEST(CoordinateExitTest, FrameDeletedAfterTheRootLeavesItAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with no root yet
  EXPECT_EXIT(
      {
        struct Registry {
          Registry() {}  // dynamic: made here, before the root
          std::unique_ptr<Coordinate> frame;
        };
        static Registry registry;
        registry.frame = std::make_unique<Coordinate>();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
