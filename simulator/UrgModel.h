#ifndef TARN_SIMULATOR_URG_MODEL_H
#define TARN_SIMULATOR_URG_MODEL_H

#include <memory>

#include "Position.h"

typedef struct dxBody* dBodyID;

namespace tarn {

class OdeModel;

// The body of a simulated range finder: a small grey box that casts the
// sensor's rays. Every operation that touches the world takes the engine lock
// unless the calling thread holds it.
class UrgModel {
 public:
  UrgModel();
  // Leaves the registry first, then the world: fixed joint, shape and body.
  ~UrgModel();
  UrgModel(const UrgModel&) = delete;
  UrgModel& operator=(const UrgModel&) = delete;

  // Builds the body, at the pose set before, if any. Once only.
  void activate();

  // Places the sensor 2 mm above its resting height, offset by the position
  // of the parent's body (not rotated by it); attach fixes it to the parent,
  // or to the world without one. Before activate only the pose is kept. A
  // parent without a body counts as none.
  void setPosition(const Position<long>& position, OdeModel* parent, bool attach);
  // Before activate, the kept pose.
  Position<long> position() const;
  // Null before activate.
  dBodyID bodyId() const;

  // Casts one ray for this physics step, angle radians counter-clockwise from
  // the body's heading, range mm long, from 1 cm above the body's top; the
  // engine writes the distance into value. Nothing before activate.
  void castRay(long* value, double angle, int range);
  // castRay for count values, value i at angles[i]; the pose is read once.
  void castRays(long* values, const double* angles, int count, int range);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_URG_MODEL_H
