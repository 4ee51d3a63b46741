#include "Cylinder.h"

#include <ode/ode.h>

#include <cmath>
#include <stdexcept>

#include "OdeHandler.h"

namespace tarn {

struct Cylinder::Impl {
  OdeHandler ode_;
  dWorldID world_ = nullptr;
  dSpaceID space_ = nullptr;
  ModelManager models_;
  ModelRecord record_;
  Color color_{13.0f / 255.0f, 186.0f / 255.0f, 100.0f / 255.0f, 1.0f};
  float radius_ = 0;
  float length_ = 0;
  float mass_ = 0;
  dBodyID body_ = nullptr;
  dGeomID geom_ = nullptr;
};

Cylinder::Cylinder(long radius, long length, float mass) : pImpl(std::make_unique<Impl>()) {
  Impl& c = *pImpl;
  c.radius_ = to_metres(radius);
  c.length_ = to_metres(length);
  c.mass_ = mass;
  // ODE aborts the process on a refused size or mass, so they never reach it.
  // A radius of 0 leaves no inertia about the axis.
  if (!(c.radius_ > 0) || c.length_ < 0 || !std::isfinite(mass) || !(mass > 0)) {
    throw std::invalid_argument(
        "Cylinder: the radius must be above 0, the length must not be negative, and the mass must be "
        "positive");
  }

  ModelLock lock;
  c.world_ = c.ode_.world();
  c.space_ = c.ode_.space();
  c.body_ = dBodyCreate(c.world_);
  dMass m;
  dMassSetZero(&m);
  // Direction 2 in ODE's numbering (1 x, 2 y, 3 z), while the shape lies
  // along z: kept as the model has always been weighed.
  dMassSetCylinderTotal(&m, c.mass_, 2, c.radius_, c.length_);
  dBodySetMass(c.body_, &m);
  c.geom_ = dCreateCylinder(c.space_, c.radius_, c.length_);
  dGeomSetBody(c.geom_, c.body_);
  dBodySetPosition(c.body_, 0, 0, c.length_ / 2);

  c.record_.type = ModelRecord::CylinderType;
  c.record_.body = c.body_;
  c.record_.color = c.color_;
  c.record_.collides = true;
  c.models_.addCylinder(&c.record_, c.radius_, c.length_);
}

Cylinder::~Cylinder() {
  ModelLock lock;
  // Out of the drawing set before the body goes, and the shape with the body:
  // a shape left without one would stay behind as a fixed obstacle.
  pImpl->models_.removeModel(&pImpl->record_);
  dGeomDestroy(pImpl->geom_);
  dBodyDestroy(pImpl->body_);
}

void Cylinder::setPosition(const Position<long>& position, OdeModel*, bool) {
  ModelLock lock;
  dBodySetPosition(pImpl->body_, to_metres(position.x), to_metres(position.y), pImpl->length_ / 2);
}

Position<long> Cylinder::position() const {
  ModelLock lock;
  const dReal* p = dBodyGetPosition(pImpl->body_);
  return Position<long>(to_millimetres(p[0]), to_millimetres(p[1]), rad(0));
}

dBodyID Cylinder::bodyId() const { return pImpl->body_; }

void Cylinder::setColor(const Color& color) {
  ModelLock lock;
  pImpl->color_ = color;
  pImpl->record_.color = color;
}

}  // namespace tarn
