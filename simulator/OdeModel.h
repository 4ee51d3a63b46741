#ifndef TARN_SIMULATOR_ODE_MODEL_H
#define TARN_SIMULATOR_ODE_MODEL_H

#include "Position.h"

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

}  // namespace tarn

#endif  // TARN_SIMULATOR_ODE_MODEL_H
