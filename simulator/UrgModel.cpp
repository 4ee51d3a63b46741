/*
 * Builds a box body in the ODE world and casts a range finder's rays from it. A pose given before
 * activation is stored and applied once the body exists; later poses move the body directly and
 * can fix it to a parent or to the world. Positions arrive in millimetres and radians, while the
 * world uses metres. Ray casting reads the body's pose once and hands each ray to the engine,
 * which fills in the caller's values later in the same step.
 */
#include "UrgModel.h"

#include <ode/ode.h>

#include <cmath>

#include "ModelManager.h"
#include "OdeHandler.h"
#include "OdeModel.h"
#include "SimulationEngine.h"

namespace tarn {

namespace {

// Metres and kilograms; kHalfHeight must stay half of kHeight, or the box would rest above or
// inside the ground.
constexpr float kSide = 0.06f;
constexpr float kHeight = 0.055f;
constexpr float kMass = 0.3f;
constexpr dReal kHalfHeight = 0.0275;
// Placed this far above its resting height, so that it never starts inside
// the ground.
constexpr dReal kPlacementLift = 0.002;
// Rays leave 1 cm above the top of an upright sensor.
constexpr dReal kRayLift = 0.01;
constexpr double kHalfPi = 1.5707963267948966;

// The engine lock for the calling thread, unless it holds it already.
class WorldLock {
 public:
  // Ownership is read before locking and remembered, so a nested WorldLock leaves the outer
  // holder's lock in place when it ends.
  WorldLock() : taken_(!SimulationEngine::isLockedByCurrentThread()) {
    if (taken_) engine_.lock();
  }
  ~WorldLock() {
    if (taken_) engine_.unlock();
  }
  WorldLock(const WorldLock&) = delete;
  WorldLock& operator=(const WorldLock&) = delete;

 private:
  SimulationEngine engine_;
  bool taken_;
};

// The heading about z of a body's rotation, in (-pi/2, 3pi/2].
double heading_of(dBodyID body) {
  // For a turn t about z, r[0] is cos t and r[4] is sin t, so atan2 yields t - pi/2 and the added
  // quarter turn restores t. Unturned, atan2(-1, 0) + pi/2 = 0.
  const dReal* r = dBodyGetRotation(body);
  return std::atan2(-r[0], r[4]) + kHalfPi;
}

}  // namespace

struct UrgModel::Impl {
  OdeHandler ode_;
  // ode_ must stay declared above world_ and space_, whose initialisers call it.
  dWorldID world_ = ode_.world();
  dSpaceID space_ = ode_.space();
  ModelRecord record_;
  SimulationEngine engine_;
  dBodyID body_ = nullptr;
  dGeomID shape_ = nullptr;
  bool hasJoint_ = false;
  dJointID joint_ = nullptr;
  // The pose given before the body existed.
  bool hasKept_ = false;
  Position<long> kept_;

  void place(const Position<long>& position, dBodyID parent, bool attach);
};

void UrgModel::Impl::place(const Position<long>& position, dBodyID parent, bool attach) {
  dMatrix3 rotation;
  dRFromAxisAndAngle(rotation, 0, 0, 1, position.rad());
  dBodySetRotation(body_, rotation);
  dReal x = position.x / 1000.0;
  dReal y = position.y / 1000.0;
  // The height of the box's centre: 0.0295 m without a parent, or 0.1295 m over a parent whose
  // centre is at 0.1 m.
  dReal z = kHalfHeight + kPlacementLift;
  if (parent) {
    // World axes: the parent's rotation does not turn the offset.
    const dReal* p = dBodyGetPosition(parent);
    x += p[0];
    y += p[1];
    z += p[2];
  }
  dBodySetPosition(body_, x, y, z);
  if (attach) {
    // The previous joint goes first, so that repeated attaching never leaves the body held by two
    // joints.
    if (hasJoint_) dJointDestroy(joint_);
    joint_ = dJointCreateFixed(world_, nullptr);
    dJointAttach(joint_, body_, parent);
    // Records the present offset between the two bodies as the one to hold, so it must follow both
    // the placing and the attaching. A null parent ties the body to the world.
    dJointSetFixed(joint_);
    hasJoint_ = true;
  }
}

UrgModel::UrgModel() : pImpl(new Impl) {}

UrgModel::~UrgModel() {
  Impl& d = *pImpl;
  if (!d.body_) return;
  WorldLock lock;
  ModelManager().removeModel(&d.record_);
  if (d.hasJoint_) dJointDestroy(d.joint_);
  dGeomDestroy(d.shape_);
  dBodyDestroy(d.body_);
}

void UrgModel::activate() {
  Impl& d = *pImpl;
  WorldLock lock;
  if (d.body_) return;
  d.body_ = dBodyCreate(d.world_);
  dMass mass;
  dMassSetZero(&mass);
  dMassSetBoxTotal(&mass, kMass, kSide, kSide, kHeight);
  dBodySetMass(d.body_, &mass);
  d.shape_ = dCreateBox(d.space_, kSide, kSide, kHeight);
  dGeomSetBody(d.shape_, d.body_);
  dBodySetPosition(d.body_, 0, 0, kHalfHeight);
  d.record_.type = ModelRecord::BoxType;
  d.record_.body = d.body_;
  d.record_.color = Color(0.3f, 0.3f, 0.3f, 1.0f);
  d.record_.collides = false;
  ModelManager().addBox(&d.record_, kSide, kSide, kHeight);
  // No parent was kept with the pose, so it counts from the world origin.
  if (d.hasKept_) d.place(d.kept_, nullptr, false);
}

void UrgModel::setPosition(const Position<long>& position, OdeModel* parent, bool attach) {
  Impl& d = *pImpl;
  WorldLock lock;
  if (!d.body_) {
    d.kept_ = position;
    d.hasKept_ = true;
    return;
  }
  dBodyID parentBody = parent ? parent->bodyId() : nullptr;
  // ODE stops the program on a joint between a body and itself.
  if (parentBody == d.body_) parentBody = nullptr;
  d.place(position, parentBody, attach);
}

Position<long> UrgModel::position() const {
  const Impl& d = *pImpl;
  WorldLock lock;
  if (!d.body_) return d.kept_;
  const dReal* p = dBodyGetPosition(d.body_);
  // The casts drop the fraction of a millimetre towards zero: 1.2345 m reads back as 1234.
  return Position<long>(static_cast<long>(p[0] * 1000), static_cast<long>(p[1] * 1000),
                        rad(heading_of(d.body_)));
}

dBodyID UrgModel::bodyId() const { return pImpl->body_; }

void UrgModel::castRay(long* value, double angle, int range) { castRays(value, &angle, 1, range); }

// Takes no lock itself, so the caller must hold it, as a device does inside execute. The values
// must keep their addresses until the engine has measured the rays.
void UrgModel::castRays(long* values, const double* angles, int count, int range) {
  Impl& d = *pImpl;
  if (!d.body_) return;
  const dReal* p = dBodyGetPosition(d.body_);
  const double heading = heading_of(d.body_);
  // 0.0375 m above the body's centre, which puts the ray outside the sensor's own box.
  const double start[3] = {p[0], p[1], p[2] + kHalfHeight + kRayLift};
  const double length = range / 1000.0;
  for (int i = 0; i < count; ++i) {
    const double direction = angles[i] + heading;
    const double aim[3] = {std::cos(direction), std::sin(direction), 0};
    d.engine_.castRay(&values[i], start, aim, length);
  }
}

}  // namespace tarn
