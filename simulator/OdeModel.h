#ifndef TARN_SIMULATOR_ODE_MODEL_H
#define TARN_SIMULATOR_ODE_MODEL_H

#include <cmath>
#include <limits>

#include "Position.h"
#include "SimulationEngine.h"

typedef struct dxBody* dBodyID;

namespace tarn {

// Everything that has a rigid body in the physics world. Poses are in
// millimetres at this interface; the world works in metres.
class OdeModel {
 public:
  virtual ~OdeModel() = default;

  // Places the model. Only the sensor body uses parent and attach (to fix
  // itself to a parent model); the others ignore them.
  virtual void setPosition(const Position<long>& position, OdeModel* parent, bool attach) = 0;
  virtual Position<long> position() const = 0;
  virtual dBodyID bodyId() const = 0;
};

// Millimetres at the interface become metres in single precision, on purpose:
// 700 mm is held as just under 0.7 m and reads back as 699 mm.
inline float to_metres(long millimetres) { return static_cast<float>(millimetres) / 1000.0f; }

// Metres back to whole millimetres, truncated toward zero. A body that has
// left every sensible range gives the nearest end (and NaN 0), not undefined
// behaviour.
inline long to_millimetres(double metres) {
  const double mm = metres * 1000.0;
  if (!(mm == mm)) {
    return 0;
  }
  if (mm >= static_cast<double>(std::numeric_limits<long>::max())) {
    return std::numeric_limits<long>::max();
  }
  if (mm <= static_cast<double>(std::numeric_limits<long>::min())) {
    return std::numeric_limits<long>::min();
  }
  return static_cast<long>(mm);
}

// Holds the engine lock for one model operation, unless the calling thread
// holds it already: inside a step (a device's execute, an event function, a
// finalizer run by either) taking it again would deadlock.
class ModelLock {
 public:
  ModelLock() : taken_(!SimulationEngine::isLockedByCurrentThread()) {
    if (taken_) {
      engine_.lock();
    }
  }
  ~ModelLock() {
    if (taken_) {
      engine_.unlock();
    }
  }
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

 private:
  SimulationEngine engine_;
  bool taken_;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_ODE_MODEL_H
