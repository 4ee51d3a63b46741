#ifndef TARN_SIMULATOR_CYLINDER_H
#define TARN_SIMULATOR_CYLINDER_H

#include <memory>

#include "ModelManager.h"
#include "OdeModel.h"

namespace tarn {

// An upright obstacle cylinder that scripts build, standing on the ground at
// the origin from its construction on. Every operation takes the engine lock
// unless the calling thread holds it.
class Cylinder : public OdeModel {
 public:
  // Radius and length in millimetres, total mass in kilograms. Throws
  // std::invalid_argument for values the physics world would refuse.
  Cylinder(long radius, long length, float mass);
  // Leaves the registry first, then the world: shape and body.
  ~Cylinder() override;
  Cylinder(const Cylinder&) = delete;
  Cylinder& operator=(const Cylinder&) = delete;

  // x and y only: the angle, parent and attach are not used.
  void setPosition(const Position<long>& position, OdeModel* parent, bool attach) override;
  // The angle is always 0.
  Position<long> position() const override;
  dBodyID bodyId() const override;

  void setColor(const Color& color);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_CYLINDER_H
