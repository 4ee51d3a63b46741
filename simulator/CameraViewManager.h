#ifndef TARN_SIMULATOR_CAMERA_VIEW_MANAGER_H
#define TARN_SIMULATOR_CAMERA_VIEW_MANAGER_H

#include "Angle.h"

namespace tarn {

// Where the 3D view looks from: the scene is moved by the negatives of x, y, z
// (metres) and rotated by a, b, c about the x, y and z axes.
struct CameraView {
  double x = 0;
  double y = 0;
  double z = 0;
  Angle a;
  Angle b;
  Angle c;
};

// A handle to the one process-wide camera, made on first use. The camera has
// a lock of its own, held for each operation, so that view gives the values of
// one moment; its setters are called from the script, physics and GUI threads.
class CameraViewManager {
 public:
  CameraViewManager();
  ~CameraViewManager();

  // Sets the initial view, then resetView.
  void setInitialView(double x, double y, double z, const Angle& a, const Angle& b, const Angle& c);
  // Current view = initial view.
  void resetView();
  void setBaseView(double x, double y, double z, const Angle& a, const Angle& b, const Angle& c);
  void setView(double x, double y, double z, const Angle& a, const Angle& b, const Angle& c);
  // Clamped to [0.005, 25].
  void setScale(double scale);

  // The current view plus the base view, component by component.
  CameraView view() const;
  double scale() const;
  // Test and clear: true once after any number of changes.
  bool isChanged();
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_CAMERA_VIEW_MANAGER_H
