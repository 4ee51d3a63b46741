#include "Box.h"

#include <ode/ode.h>

#include <cmath>
#include <stdexcept>

#include "OdeHandler.h"

namespace tarn {

struct Box::Impl {
  OdeHandler ode_;
  dWorldID world_ = nullptr;
  dSpaceID space_ = nullptr;
  ModelManager models_;
  ModelRecord record_;
  Color color_{13.0f / 255.0f, 186.0f / 255.0f, 100.0f / 255.0f, 1.0f};
  float x_ = 0;
  float y_ = 0;
  float z_ = 0;
  float mass_ = 0;
  dBodyID body_ = nullptr;
  dGeomID geom_ = nullptr;
};

Box::Box(long x, long y, long z, float mass) : pImpl(std::make_unique<Impl>()) {
  Impl& b = *pImpl;
  b.x_ = to_metres(x);
  b.y_ = to_metres(y);
  b.z_ = to_metres(z);
  b.mass_ = mass;
  // ODE aborts the process on a refused size or mass, so they never reach it.
  // A box with two edges of 0 has an inertia that is not positive definite.
  const int positive = (b.x_ > 0) + (b.y_ > 0) + (b.z_ > 0);
  if (b.x_ < 0 || b.y_ < 0 || b.z_ < 0 || positive < 2 || !std::isfinite(mass) || !(mass > 0)) {
    throw std::invalid_argument(
        "Box: sizes must not be negative, at least two must be above 0, and the mass must be positive");
  }

  ModelLock lock;
  b.world_ = b.ode_.world();
  b.space_ = b.ode_.space();
  b.body_ = dBodyCreate(b.world_);
  dMass m;
  dMassSetZero(&m);
  dMassSetBoxTotal(&m, b.mass_, b.x_, b.y_, b.z_);
  dBodySetMass(b.body_, &m);
  b.geom_ = dCreateBox(b.space_, b.x_, b.y_, b.z_);
  dGeomSetBody(b.geom_, b.body_);
  dBodySetPosition(b.body_, 0, 0, b.z_ / 2);

  b.record_.type = ModelRecord::BoxType;
  b.record_.body = b.body_;
  b.record_.color = b.color_;
  b.record_.collides = true;
  b.models_.addBox(&b.record_, b.x_, b.y_, b.z_);
}

Box::~Box() {
  ModelLock lock;
  // Out of the drawing set before the body goes, and the shape with the body:
  // a shape left without one would stay behind as a fixed obstacle.
  pImpl->models_.removeModel(&pImpl->record_);
  dGeomDestroy(pImpl->geom_);
  dBodyDestroy(pImpl->body_);
}

void Box::setPosition(const Position<long>& position, OdeModel*, bool) {
  ModelLock lock;
  dMatrix3 R;
  dRFromAxisAndAngle(R, 0, 0, 1, position.angle.toRad());
  dBodySetRotation(pImpl->body_, R);
  dBodySetPosition(pImpl->body_, to_metres(position.x), to_metres(position.y), pImpl->z_ / 2);
}

Position<long> Box::position() const {
  ModelLock lock;
  const dReal* p = dBodyGetPosition(pImpl->body_);
  const dReal* R = dBodyGetRotation(pImpl->body_);
  // The heading about z, from -pi/2 to 3 pi/2.
  double angle = std::atan2(-R[0], R[4]) + 1.5707963267948966;
  // A heading of -90 degrees leaves R[0] a rounding error away from 0, on
  // either side; it is reported at the top end of the range, as 3 pi/2.
  if (angle < -1.5707963267948966 + 1e-9) {
    angle += 2 * 3.141592653589793;
  }
  return Position<long>(to_millimetres(p[0]), to_millimetres(p[1]), rad(angle));
}

dBodyID Box::bodyId() const { return pImpl->body_; }

void Box::setColor(const Color& color) {
  ModelLock lock;
  pImpl->color_ = color;
  pImpl->record_.color = color;
}

}  // namespace tarn
