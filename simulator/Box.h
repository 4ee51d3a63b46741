#ifndef TARN_SIMULATOR_BOX_H
#define TARN_SIMULATOR_BOX_H

#include <memory>

#include "ModelManager.h"
#include "OdeModel.h"

namespace tarn {

// An obstacle box that scripts build. It stands on the ground at the origin
// from its construction on, in the world and in the drawing registry. Every
// operation takes the engine lock unless the calling thread holds it.
class Box : public OdeModel {
 public:
  // Edge lengths in millimetres along x, y, z and the total mass in
  // kilograms. Throws std::invalid_argument for sizes or a mass that the
  // physics world would refuse (negative or non-finite sizes, all sizes 0, a
  // mass that is not positive and finite).
  Box(long x, long y, long z, float mass);
  // Leaves the registry first, then the world: shape and body.
  ~Box() override;
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Heading and x, y; the box keeps standing on the ground. parent and attach
  // are not used.
  void setPosition(const Position<long>& position, OdeModel* parent, bool attach) override;
  Position<long> position() const override;
  dBodyID bodyId() const override;

  void setColor(const Color& color);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_BOX_H
