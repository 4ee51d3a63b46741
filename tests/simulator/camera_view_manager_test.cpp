#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "CameraViewManager.h"
#include "process_state.h"

namespace tarn {
namespace {

void expect_view(const CameraView& v, double x, double y, double z, double a, double b, double c) {
  EXPECT_DOUBLE_EQ(v.x, x);
  EXPECT_DOUBLE_EQ(v.y, y);
  EXPECT_DOUBLE_EQ(v.z, z);
  EXPECT_DOUBLE_EQ(v.a.toRad(), a);
  EXPECT_DOUBLE_EQ(v.b.toRad(), b);
  EXPECT_DOUBLE_EQ(v.c.toRad(), c);
}

// The camera is process-wide: a case that reads its start values needs a
// process in which no case has moved it.
void require_start_values() {
  CameraViewManager camera;
  const CameraView v = camera.view();
  tarn_test::require_fresh(v.x == 0 && v.y == 0 && v.z == 5.0 && v.a.toRad() == 0 && v.b.toRad() == 0 &&
                               v.c.toRad() == 0 && camera.scale() == 1.0,
                           "The camera (no longer at its start view and scale)");
}

TEST(CameraViewManagerTest, StartsChangedAtFiveMetresAndScaleOne) {
  require_start_values();
  CameraViewManager camera;
  expect_view(camera.view(), 0, 0, 5.0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(camera.scale(), 1.0);
  EXPECT_TRUE(camera.isChanged());
  EXPECT_FALSE(camera.isChanged());
}

TEST(CameraViewManagerTest, EverySetterSetsChangedOnceUntilRead) {
  CameraViewManager camera;
  // Uses up the flag that is already set at the start, so that the next true can only come from
  // the setters.
  camera.isChanged();
  camera.setView(1, 2, 3, rad(0.1), rad(0.2), rad(0.3));
  camera.setScale(2);
  // Two setters ran, yet one read through a temporary object clears the flag for camera too:
  // changes are not counted, and the flag is not kept per instance.
  EXPECT_TRUE(CameraViewManager().isChanged());
  EXPECT_FALSE(camera.isChanged());
  camera.setBaseView(0, 0, 0, rad(0), rad(0), rad(0));
  EXPECT_TRUE(camera.isChanged());
  camera.resetView();
  EXPECT_TRUE(camera.isChanged());
  camera.setInitialView(0, 0, 1, rad(0), rad(0), rad(0));
  EXPECT_TRUE(camera.isChanged());
  EXPECT_FALSE(camera.isChanged());
}

TEST(CameraViewManagerTest, InitialViewReplacesAViewSetEarlier) {
  CameraViewManager camera;
  camera.setBaseView(0, 0, 0, rad(0), rad(0), rad(0));
  camera.setView(1, 2, 3, rad(0.1), rad(0.2), rad(0.3));
  camera.setInitialView(-1, -2, 10, rad(1), rad(0), rad(-1));
  expect_view(camera.view(), -1, -2, 10, 1, 0, -1);
  camera.setView(4, 4, 4, rad(0), rad(0), rad(0));
  camera.resetView();
  expect_view(camera.view(), -1, -2, 10, 1, 0, -1);
}

TEST(CameraViewManagerTest, BaseViewAddsToTheCurrentView) {
  require_start_values();
  CameraViewManager camera;
  camera.setView(1, 2, 3, rad(0.5), rad(0.25), rad(-0.5));
  camera.setBaseView(10, 20, 30, rad(1), rad(2), rad(3));
  expect_view(camera.view(), 11, 22, 33, 1.5, 2.25, 2.5);
  camera.resetView();
  expect_view(camera.view(), 10, 20, 35, 1, 2, 3);
}

struct ScaleCase {
  double set;
  double read;
};

// Names the case in test listings.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "set " << c.set; }

class CameraScaleTest : public testing::TestWithParam<ScaleCase> {};

TEST_P(CameraScaleTest, IsClampedToItsRange) {
  CameraViewManager camera;
  camera.setScale(GetParam().set);
  EXPECT_DOUBLE_EQ(camera.scale(), GetParam().read);
}

// The range is 0.005 to 25 with both ends allowed; a negative scale ends at the lower limit like
// any other value that is too small.
INSTANTIATE_TEST_SUITE_P(Scales, CameraScaleTest,
                         testing::Values(ScaleCase{0.001, 0.005}, ScaleCase{-3, 0.005},
                                         ScaleCase{0.005, 0.005}, ScaleCase{1.5, 1.5}, ScaleCase{25, 25},
                                         ScaleCase{100, 25}));

TEST(CameraViewManagerTest, WheelStepsPastTheTopStayAtTheTop) {
  CameraViewManager camera;
  camera.setScale(25);
  for (int i = 0; i < 3; ++i) {
    // Each step asks for 25 * 1.1 = 27.5 and is cut back to 25, so the excess does not build up
    // over the steps.
    camera.setScale(camera.scale() * 1.1);
  }
  EXPECT_DOUBLE_EQ(camera.scale(), 25.0);
}

// A reader sees the six values of one moment while a writer alternates two
// views whose components all agree.
TEST(CameraViewManagerTest, ViewIsReadWhole) {
  CameraViewManager().setView(0, 0, 0, rad(0), rad(0), rad(0));
  CameraViewManager().setBaseView(0, 0, 0, rad(0), rad(0), rad(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    CameraViewManager camera;
    for (int i = 0; !done; ++i) {
      const double v = i % 2;
      camera.setView(v, v, v, rad(v), rad(v), rad(v));
    }
  });
  CameraViewManager camera;
  for (int i = 0; i < 20000; ++i) {
    const CameraView v = camera.view();
    if (!(v.x == v.y && v.y == v.z && v.a.toRad() == v.x && v.c.toRad() == v.x)) {
      ADD_FAILURE() << "torn view at read " << i;
      break;
    }
  }
  done = true;
  writer.join();
}

}  // namespace
}  // namespace tarn
