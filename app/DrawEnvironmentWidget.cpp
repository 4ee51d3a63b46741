/*
 * Draws the simulated world with OpenGL in two steps: takeFrame copies the type, size, colour and
 * pose of the models into frame_ under the engine lock, and the shapes are then painted from that
 * copy. paintGL refreshes the frame if it can, applies a changed camera, turns the scene and lets
 * drawModels draw the ground and then the shapes through the free helpers. The camera is split
 * between two matrices: its position sits in the projection that resize builds, its angles and
 * scale in the modelview matrix that is rebuilt at each paint.
 */
#include "DrawEnvironmentWidget.h"

#include <GL/glu.h>
#include <ode/ode.h>

#include <QColor>
#include <QWheelEvent>
#include <cmath>
#include <algorithm>
#include <map>
#include <vector>

#include "Angle.h"
#include "CameraViewManager.h"
#include "SimulationEngine.h"

namespace tarn {

namespace {

std::map<dBodyID, GLUquadric*>& sphere_quadrics() {
  static std::map<dBodyID, GLUquadric*> quadrics;
  return quadrics;
}

// How long a repaint that the toolkit started waits for the engine lock
// before it shows the last frame again: a script blocked in C code or a slow
// step can hold the lock for seconds.
constexpr int kRepaintLockMsec = 5;

// What one frame shows, copied from the world under the engine lock so that
// painting needs no lock and never sees a half-stepped world.
struct Shape {
  int type;
  dBodyID body;  // the sphere's quadric is kept by body
  // What the entries mean depends on the type: three edge lengths for a box, radius and length for
  // a cylinder, the radius alone for a sphere.
  float size[3];
  Color color;
  double position[3];
  double rotation[12];
};

}  // namespace

struct DrawEnvironmentWidget::Impl {
  explicit Impl(DrawEnvironmentWidget* parent) : parent_(parent) {}

  void setExpanding() { parent_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding); }

  // The camera position goes into the projection, so a point is first turned by the modelview
  // matrix and only then shifted by the negated position. The last call leaves modelview current,
  // which paintGL needs for its rotations.
  void resize(int width, int height) {
    width_ = width;
    height_ = height;
    glViewport(0, 0, width, height);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // A window shrunk to no height would divide by zero.
    const double aspect = height > 0 ? static_cast<double>(width) / height : 1.0;
    gluPerspective(50.0, aspect, 0.1, 100.0);
    glTranslatef(static_cast<float>(-x_), static_cast<float>(-y_), static_cast<float>(-z_));
    glMatrixMode(GL_MODELVIEW);
  }

  // The position takes effect only through the projection, which is therefore rebuilt with the
  // last known window size; paintGL reads the angles itself.
  void updateCamera() {
    const CameraView view = camera_.view();
    x_ = view.x;
    y_ = view.y;
    z_ = view.z;
    a_ = view.a;
    b_ = view.b;
    c_ = view.c;
    resize(width_, height_);
  }

  // The caller holds the engine lock.
  void takeFrame() {
    frame_.clear();
    for (ModelRecord* record : models_.models()) {
      Shape shape;
      shape.type = record->type;
      shape.body = record->body;
      std::copy(record->size, record->size + 3, shape.size);
      shape.color = record->color;
      const dReal* p = dBodyGetPosition(record->body);
      const dReal* r = dBodyGetRotation(record->body);
      std::copy(p, p + 3, shape.position);
      std::copy(r, r + 12, shape.rotation);
      frame_.push_back(shape);
    }
  }

  void drawModels() {
    const float s = static_cast<float>(camera_.scale());
    glScalef(s, s, s);
    draw_ground();
    for (const Shape& shape : frame_) {
      // Saving the matrix keeps one shape's pose from adding to the next one's. A type without a
      // case draws nothing but still reaches the pop, so the stack stays level.
      glPushMatrix();
      set_material_color(shape.color);
      switch (shape.type) {
        case ModelRecord::BoxType:
          apply_transform(shape.position, shape.rotation);
          draw_box(shape.size[0], shape.size[1], shape.size[2]);
          break;
        case ModelRecord::CylinderType:
          apply_transform(shape.position, shape.rotation);
          draw_cylinder(shape.size[0], shape.size[1]);
          break;
        case ModelRecord::SphereType:
          apply_transform(shape.position, shape.rotation);
          draw_sphere(shape.body, shape.size[0]);
          break;
        default:
          break;
      }
      glPopMatrix();
    }
  }

  // A repaint through redraw has its frame already; one that the toolkit
  // started takes a new frame when the lock comes soon, else shows the last.
  void refreshFrame() {
    if (SimulationEngine::isLockedByCurrentThread()) return;
    if (!engine_.tryLock(kRepaintLockMsec)) return;
    takeFrame();
    engine_.unlock();
  }

  std::vector<Shape> frame_;

  ModelManager models_;
  DrawEnvironmentWidget* parent_;
  QColor clear_color_ = QColor(Qt::lightGray);
  CameraViewManager camera_;
  int width_ = 320;
  int height_ = 240;
  double x_ = 0;
  double y_ = 0;
  double z_ = 0;
  Angle a_;
  Angle b_;
  Angle c_;
  SimulationEngine engine_;
};

DrawEnvironmentWidget::DrawEnvironmentWidget(QWidget* parent)
    : QGLWidget(parent), pImpl(std::make_unique<Impl>(this)) {
  pImpl->setExpanding();
}

DrawEnvironmentWidget::~DrawEnvironmentWidget() = default;

QSize DrawEnvironmentWidget::minimumSizeHint() const { return QSize(320, 240); }

void DrawEnvironmentWidget::takeFrame() { pImpl->takeFrame(); }

// updateGL paints before it returns, so the lock is still held and refreshFrame keeps the frame
// just taken.
void DrawEnvironmentWidget::redraw() {
  pImpl->takeFrame();
  updateGL();
}

void DrawEnvironmentWidget::wheelEvent(QWheelEvent* event) {
  // Only vertical turns zoom: a sideways wheel or touchpad scroll has no y.
  const int steps = (event->angleDelta().y() / 8) / 15;
  if (event->angleDelta().y() != 0) {
    const double factor = steps > 0 ? 1.05 : 0.95;
    pImpl->camera_.setScale(pImpl->camera_.scale() * factor);
  }
  event->accept();
}

void DrawEnvironmentWidget::initializeGL() {
  qglClearColor(pImpl->clear_color_);
  // The fourth component of 0 makes this a direction, not a place. It is set under an identity
  // modelview matrix, so the light stays fixed to the viewer while the scene turns.
  const GLfloat position[] = {-1.0f, -1.0f, 8.0f, 0.0f};
  const GLfloat light[] = {0.9f, 0.9f, 0.9f, 0.1f};
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glLightfv(GL_LIGHT0, GL_POSITION, position);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, light);
  glLightfv(GL_LIGHT0, GL_SPECULAR, light);
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  glEnable(GL_DEPTH_TEST);
}

void DrawEnvironmentWidget::resizeGL(int width, int height) { pImpl->resize(width, height); }

void DrawEnvironmentWidget::paintGL() {
  pImpl->refreshFrame();
  qglClearColor(pImpl->clear_color_);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glLoadIdentity();
  if (pImpl->camera_.isChanged()) {
    pImpl->updateCamera();
  }
  // OpenGL applies the last call to a point first: a point turns about z, then y, then x, so
  // swapping these lines changes the view.
  glRotatef(static_cast<float>(pImpl->a_.toDeg()), 1.0f, 0.0f, 0.0f);
  glRotatef(static_cast<float>(pImpl->b_.toDeg()), 0.0f, 1.0f, 0.0f);
  glRotatef(static_cast<float>(pImpl->c_.toDeg()), 0.0f, 0.0f, 1.0f);
  pImpl->drawModels();
}

void apply_transform(const double* p, const double* r) {
  // Moving before turning, in call order, makes the shape turn about its own centre; the reverse
  // would swing it around the world origin.
  glTranslated(p[0], p[1], p[2]);
  // ODE keeps the rotation as three rows of four; OpenGL wants columns.
  const GLdouble m[16] = {
      r[0], r[4], r[8],  0.0,  //
      r[1], r[5], r[9],  0.0,  //
      r[2], r[6], r[10], 0.0,  //
      r[3], r[7], r[11], 1.0,
  };
  glMultMatrixd(m);
}

// Only the diffuse colour changes. In drawModels the ambient one stays as draw_ground left it,
// that of its last tile: x = 9 and y = 9 add up to 18, which is even, so the light shade.
void set_material_color(const Color& color) {
  const GLfloat c[] = {color.red, color.green, color.blue, color.alpha};
  glMaterialfv(GL_FRONT, GL_DIFFUSE, c);
}

void draw_box(double lx, double ly, double lz) {
  const double hx = lx / 2;
  const double hy = ly / 2;
  const double hz = lz / 2;
  // Corners 0 to 3 go round the lower face, and each number plus 4 is the corner straight above
  // it; the face table depends on this order.
  const double corners[8][3] = {
      {-hx, -hy, -hz}, {+hx, -hy, -hz}, {+hx, +hy, -hz}, {-hx, +hy, -hz},
      {-hx, -hy, +hz}, {+hx, -hy, +hz}, {+hx, +hy, +hz}, {-hx, +hy, +hz},
  };
  struct Face {
    double normal[3];
    int corner[4];
  };
  // Counter-clockwise seen from outside.
  static const Face faces[6] = {
      {{0, 0, -1}, {3, 2, 1, 0}}, {{1, 0, 0}, {2, 6, 5, 1}},  {{0, 0, 1}, {6, 7, 4, 5}},
      {{-1, 0, 0}, {7, 3, 0, 4}}, {{0, -1, 0}, {0, 1, 5, 4}}, {{0, 1, 0}, {7, 6, 2, 3}},
  };
  glBegin(GL_QUADS);
  for (const Face& face : faces) {
    glNormal3dv(face.normal);
    for (int c : face.corner) {
      glVertex3dv(corners[c]);
    }
  }
  glEnd();
}

void draw_cylinder(double radius, double length) {
  constexpr int kSegments = 32;
  const double step = Angle::kPi / 16;
  const double h = length / 2;
  // The fans have no centre point: the first rim point is the hub.
  glBegin(GL_TRIANGLE_FAN);
  glNormal3d(0, 0, 1);
  for (int i = 0; i < kSegments; ++i) {
    glVertex3d(radius * std::cos(i * step), radius * std::sin(i * step), h);
  }
  glEnd();
  glBegin(GL_TRIANGLE_FAN);
  glNormal3d(0, 0, -1);
  // Running backwards makes the rim counter-clockwise when seen from below, the side its normal
  // faces.
  for (int i = kSegments - 1; i >= 0; --i) {
    glVertex3d(radius * std::cos(i * step), radius * std::sin(i * step), -h);
  }
  glEnd();
  glBegin(GL_QUAD_STRIP);
  // 32 steps of kPi / 16 make a full turn, so i = 32 repeats the first rim pair and closes the
  // side.
  for (int i = 0; i <= kSegments; ++i) {
    const double c = std::cos(i * step);
    const double s = std::sin(i * step);
    glNormal3d(c, s, 0);
    glVertex3f(static_cast<float>(radius * c), static_cast<float>(radius * s), static_cast<float>(h));
    glVertex3f(static_cast<float>(radius * c), static_cast<float>(radius * s), static_cast<float>(-h));
  }
  glEnd();
}

void draw_sphere(dBodyID body, double radius) {
  // This refers to the map's own slot, null for a body drawn for the first time, so the assignment
  // below stores the new quadric. The radius is passed at each draw and not kept.
  GLUquadric*& quadric = sphere_quadrics()[body];
  if (!quadric) {
    quadric = gluNewQuadric();
    gluQuadricDrawStyle(quadric, GLU_FILL);
  }
  gluSphere(quadric, radius, 20, 20);
}

void draw_ground() {
  static const GLfloat light[] = {0.6f, 0.6f, 0.6f, 0.1f};
  static const GLfloat dark[] = {0.4f, 0.4f, 0.4f, 0.1f};
  glBegin(GL_QUADS);
  glNormal3d(0, 0, 1);
  for (int y = -10; y < 10; ++y) {
    for (int x = -10; x < 10; ++x) {
      // In C++ the remainder of a negative odd sum is -1, so the test is against 0: x = -10 and y
      // = -9 give -19, remainder -1, dark.
      const GLfloat* color = ((x + y) % 2 == 0) ? light : dark;
      glMaterialfv(GL_FRONT, GL_DIFFUSE, color);
      glMaterialfv(GL_FRONT, GL_AMBIENT, color);
      glVertex3d(x, y, 0);
      glVertex3d(x, y + 1, 0);
      glVertex3d(x + 1, y + 1, 0);
      glVertex3d(x + 1, y, 0);
    }
  }
  glEnd();
}

}  // namespace tarn
