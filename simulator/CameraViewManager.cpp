/*
 * Keeps one camera for the whole process behind a mutex, so handles carry no state of their own.
 * Setters store a view or scale and raise a shared flag; a reader calls isChanged, which lowers
 * it, and then fetches view and scale. In that order, a change that lands between the calls raises
 * the flag again and is seen at the next poll.
 */
#include "CameraViewManager.h"

#include <algorithm>
#include <mutex>

namespace tarn {

namespace {

struct Camera {
  std::mutex mutex_;
  // True at creation, so that the first paint applies the camera.
  bool changed_ = true;
  CameraView initial_{0, 0, 5.0, Angle(), Angle(), Angle()};
  // Its x, y and z are 0 until setBaseView; resetView and setView leave it alone.
  CameraView base_;
  double scale_ = 1.0;
  CameraView current_{0, 0, 5.0, Angle(), Angle(), Angle()};
};

Camera& camera() {
  static Camera c;
  return c;
}

CameraView make_view(double x, double y, double z, const Angle& a, const Angle& b, const Angle& c) {
  return CameraView{x, y, z, a, b, c};
}

}  // namespace

CameraViewManager::CameraViewManager() { camera(); }

CameraViewManager::~CameraViewManager() = default;

void CameraViewManager::setInitialView(double x, double y, double z, const Angle& a, const Angle& b,
                                       const Angle& c) {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  cam.initial_ = make_view(x, y, z, a, b, c);
  cam.current_ = cam.initial_;
  cam.changed_ = true;
}

void CameraViewManager::resetView() {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  cam.current_ = cam.initial_;
  cam.changed_ = true;
}

void CameraViewManager::setBaseView(double x, double y, double z, const Angle& a, const Angle& b,
                                    const Angle& c) {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  cam.base_ = make_view(x, y, z, a, b, c);
  cam.changed_ = true;
}

void CameraViewManager::setView(double x, double y, double z, const Angle& a, const Angle& b,
                                const Angle& c) {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  cam.current_ = make_view(x, y, z, a, b, c);
  cam.changed_ = true;
}

void CameraViewManager::setScale(double scale) {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  // Raised to the lower bound, then cut to the upper: 0 gives 0.005, 100 gives 25, and 2 stays 2.
  cam.scale_ = std::min(std::max(scale, 0.005), 25.0);
  cam.changed_ = true;
}

CameraView CameraViewManager::view() const {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  const CameraView& v = cam.current_;
  const CameraView& b = cam.base_;
  // v and b refer into the shared camera, so the sums are formed before the lock is released. A
  // current z of 5 and a base z of 1 give 6.
  return make_view(v.x + b.x, v.y + b.y, v.z + b.z, v.a + b.a, v.b + b.b, v.c + b.c);
}

double CameraViewManager::scale() const {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  return cam.scale_;
}

bool CameraViewManager::isChanged() {
  Camera& cam = camera();
  std::lock_guard<std::mutex> lock(cam.mutex_);
  const bool changed = cam.changed_;
  // Cleared under the same lock as the read, or a change made in between would be lost.
  cam.changed_ = false;
  return changed;
}

}  // namespace tarn
