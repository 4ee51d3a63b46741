#include "DrawEnvironmentWidget.h"

#include <gtest/gtest.h>
#include <ode/ode.h>

#include <QApplication>
#include <QImage>
#include <QWheelEvent>
#include <QWindow>
#include <atomic>
#include <cmath>
#include <thread>

#include "CameraViewManager.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"
#include "gui_support.h"

namespace {

using tarn::CameraViewManager;
using tarn::DrawEnvironmentWidget;
using tarn::SimulationEngine;

// Opens resizeGL to the tests.
class View : public DrawEnvironmentWidget {
 public:
  using DrawEnvironmentWidget::resizeGL;
};

constexpr int kWidth = 400;
constexpr int kHeight = 300;

class DrawEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_test::have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    view.resize(kWidth, kHeight);
    view.show();
    // show() returns before the window is on the screen, so events are processed until it is
    // exposed and has a valid GL context.
    ASSERT_TRUE(tarn_test::wait_until([this] { return view.windowHandle() && view.windowHandle()->isExposed() && view.isValid(); }));
  }

  // Takes the engine lock itself, so the tests release theirs before they call it.
  QImage drawUnderLock() {
    engine.lock();
    view.redraw();
    engine.unlock();
    return view.grabFrameBuffer();
  }

  // Where a world point shows in the default view: the camera 5 m above the
  // origin looking down, 50 degrees of vertical field of view.
  static QPoint screenPoint(double x, double y, double z) {
    // Focal length in pixels, 150 / tan 25° = about 321.7. The ground point (0.5, 0.5) lies 0.5 *
    // 321.7 / 5 = 32 pixels from the centre on both axes, at column 232 and row 118: y is
    // subtracted because image rows count downwards.
    const double focal = (kHeight / 2.0) / std::tan(25.0 * M_PI / 180.0);
    const double depth = 5.0 - z;
    return QPoint(static_cast<int>(std::lround(kWidth / 2.0 + x * focal / depth)),
                  static_cast<int>(std::lround(kHeight / 2.0 - y * focal / depth)));
  }

  // Lit colour of an upward face: the light shines from (-1, -1, 8), and the
  // scene's ambient 0.2 falls on the ground's last ambient material 0.6 (or
  // the square's own, for the ground).
  static int upwardFace(double diffuse, double ambient) {
    // The light vector's z over its length, about 0.985. Diffuse and ambient 0.6 give level 166
    // and 0.4 gives 111, so a tolerance of 3 cannot confuse the two kinds of square.
    const double cosine = 8.0 / std::sqrt(66.0);
    return static_cast<int>(std::lround(255 * (diffuse * 0.9 * cosine + ambient * 0.2)));
  }

  static void expectGrey(const QImage& image, QPoint p, int level, const char* what) {
    const QColor c = image.pixelColor(p);
    EXPECT_NEAR(c.red(), level, 3) << what;
    EXPECT_NEAR(c.green(), level, 3) << what;
    EXPECT_NEAR(c.blue(), level, 3) << what;
  }

  // Declared before the view, so it is built first and destroyed last.
  SimulationEngine engine;
  View view;
};

TEST_F(DrawEnvironment, DefaultViewLooksDownOnTheCheckerboardAndABox) {
  tarn::OdeHandler ode;
  dBodyID body = dBodyCreate(ode.world());
  // Right of and below the centre: world x points right and y up.
  dBodySetPosition(body, 1.0, -0.6, 0.2);
  tarn::ModelRecord box;
  box.type = tarn::ModelRecord::BoxType;
  box.body = body;
  box.color = tarn::Color(0.5f, 0.2f, 0.8f, 1.0f);
  tarn::ModelManager models;
  engine.lock();
  models.addBox(&box, 0.4f, 0.4f, 0.4f);
  engine.unlock();

  const QImage image = drawUnderLock();
  ASSERT_EQ(image.width(), kWidth);
  ASSERT_EQ(image.height(), kHeight);
  // A square is light where its two indices add up to an even number: (-1, -1) is light, (-1, 0)
  // is dark.
  const int light = upwardFace(0.6, 0.6);
  const int dark = upwardFace(0.4, 0.4);
  expectGrey(image, screenPoint(0.5, 0.5, 0), light, "square (0, 0)");
  expectGrey(image, screenPoint(-0.5, -0.5, 0), light, "square (-1, -1)");
  expectGrey(image, screenPoint(-0.5, 0.5, 0), dark, "square (-1, 0)");
  expectGrey(image, screenPoint(0.5, -0.5, 0), dark, "square (0, -1)");
  // The field of view reaches 2.3 m up and down: ground everywhere.
  expectGrey(image, QPoint(2, 2), upwardFace(0.6, 0.6), "corner square (-4, 2)");

  // The top face is at z = 0.4, the centre's 0.2 plus half the height. That makes the depth 4.6
  // instead of 5 and puts the point 70 pixels right of the centre, not 64.
  const QColor top = image.pixelColor(screenPoint(1.0, -0.6, 0.4));
  EXPECT_NEAR(top.red(), upwardFace(0.5, 0.6), 3);
  EXPECT_NEAR(top.green(), upwardFace(0.2, 0.6), 3);
  EXPECT_NEAR(top.blue(), upwardFace(0.8, 0.6), 3);

  // The record is a local variable, so it has to leave the registry before it goes out of scope.
  engine.lock();
  models.removeModel(&box);
  engine.unlock();
}

TEST_F(DrawEnvironment, ZeroHeightKeepsTheProjectionFinite) {
  // glGetDoublev reads from the current context. An aspect ratio divided by the zero height would
  // show up in the matrix as an infinity or NaN.
  view.makeCurrent();
  view.resizeGL(kWidth, 0);
  GLdouble m[16];
  glGetDoublev(GL_PROJECTION_MATRIX, m);
  for (double v : m) EXPECT_TRUE(std::isfinite(v)) << v;
}

// A script blocked in C code can hold the engine lock for minutes: the
// window must not wait for it, and shows the last frame taken.
TEST_F(DrawEnvironment, RepaintStartedByTheToolkitDoesNotWaitForAHeldEngineLock) {
  const QImage before = drawUnderLock();
  std::atomic<bool> holding{false};
  std::atomic<bool> painted{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    engine.lock();
    holding = true;
    // Bounded, so that a repaint that waits for the lock fails the test
    // rather than hanging it.
    for (int i = 0; i < 10000 && !painted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    released = true;
    engine.unlock();
  });
  while (!holding) std::this_thread::yield();
  view.repaint();
  painted = true;
  const bool paintedWhileHeld = !released;
  holder.join();
  EXPECT_TRUE(paintedWhileHeld);
  EXPECT_EQ(view.grabFrameBuffer(), before);
}

struct WheelCase {
  const char* name;
  int dx;
  int delta;
  double factor;
  friend void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }
};

class WheelZoom : public DrawEnvironment, public ::testing::WithParamInterface<WheelCase> {};

TEST_P(WheelZoom, ScalesByOneStepEitherWay) {
  CameraViewManager camera;
  const double before = camera.scale();
  QWheelEvent event(QPointF(10, 10), view.mapToGlobal(QPoint(10, 10)), QPoint(), QPoint(GetParam().dx, GetParam().delta),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &event);
  EXPECT_TRUE(event.isAccepted());
  EXPECT_DOUBLE_EQ(camera.scale(), before * GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(Deltas, WheelZoom,
                         ::testing::Values(WheelCase{"OneNotchForward", 0, 120, 1.05},
                                           WheelCase{"TwoNotchesForwardStillOneStep", 0, 240, 1.05},
                                           WheelCase{"OneNotchBack", 0, -120, 0.95},
                                           WheelCase{"LessThanANotchCountsAsBack", 0, 119, 0.95},
                                           WheelCase{"SidewaysDoesNotZoom", 120, 0, 1.0},
                                           WheelCase{"SidewaysBackDoesNotZoom", -120, 0, 1.0}),
                         [](const ::testing::TestParamInfo<WheelCase>& info) { return info.param.name; });

}  // namespace

TARN_GUI_TEST_MAIN()
