#ifndef TARN_APP_DRAW_ENVIRONMENT_WIDGET_H
#define TARN_APP_DRAW_ENVIRONMENT_WIDGET_H

#include <QGLWidget>
#include <memory>

#include "ModelManager.h"

namespace tarn {

// The OpenGL view of the simulated world: a checkerboard ground and every
// registered shape at its body's pose, seen through the script-set camera.
// The mouse wheel zooms.
class DrawEnvironmentWidget : public QGLWidget {
 public:
  explicit DrawEnvironmentWidget(QWidget* parent = nullptr);
  ~DrawEnvironmentWidget() override;

  QSize minimumSizeHint() const override;

  // Copies what the next paint shows from the world; the caller holds the
  // engine lock. Painting itself takes no lock.
  void takeFrame();
  // takeFrame, then an immediate repaint; the caller holds the engine lock.
  void redraw();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void initializeGL() override;
  void resizeGL(int width, int height) override;
  void paintGL() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

// Drawing helpers; each works on the current OpenGL matrix and material.
// p: 3 coordinates; r: ODE's rotation, three rows of four.
void apply_transform(const double* p, const double* r);
void set_material_color(const Color& color);
void draw_box(double lx, double ly, double lz);
void draw_cylinder(double radius, double length);
// Each body keeps one quadric for the whole process.
void draw_sphere(dBodyID body, double radius);
void draw_ground();

}  // namespace tarn

#endif  // TARN_APP_DRAW_ENVIRONMENT_WIDGET_H
