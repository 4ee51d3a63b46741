#include "RobotModel.h"

#include <ode/ode.h>

#include <cmath>
#include <cstdlib>

#include "ModelManager.h"
#include "OdeHandler.h"
#include "SimulationEngine.h"

namespace tarn {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kWheels = 2;
constexpr int kEncoderCounts[kWheels] = {110735, 110735};

constexpr dReal kChassisSize[3] = {0.18, 0.275, 0.02};
constexpr dReal kChassisZ = 0.2;
constexpr dReal kWheelRadius = 0.0425;
constexpr dReal kWheelLength = 0.01;
constexpr dReal kCasterRadius = 0.031;
constexpr dReal kAxleX = 0.07;
constexpr dReal kWheelZ = 0.215;
constexpr dReal kCasterZ = 0.21;

// Computed in single precision, as the placement uses them: the wheels'
// lateral offset (half the chassis width, half a wheel, a gap of 0.02 m) and
// the caster's distance behind the chassis centre.
const float kWheelOffset = (0.275f + 0.01f) / 2 + 0.02f;
const float kCasterOffset = 0.18f / 2 + 0.055f;

// The engine lock for one model operation, unless the caller holds it.
class ModelLock {
 public:
  ModelLock() : taken_(!SimulationEngine::isLockedByCurrentThread()) {
    if (taken_) engine_.lock();
  }
  ~ModelLock() {
    if (taken_) engine_.unlock();
  }
  ModelLock(const ModelLock&) = delete;
  ModelLock& operator=(const ModelLock&) = delete;

 private:
  SimulationEngine engine_;
  bool taken_;
};

bool valid_wheel(int wheel) { return wheel == 0 || wheel == 1; }

}  // namespace

struct RobotModel::Impl {
  OdeHandler ode_;
  dWorldID world_ = ode_.world();
  dSpaceID space_ = ode_.space();
  ModelRecord records_[4];
  bool active_ = false;

  dBodyID chassis_ = nullptr;
  dGeomID chassisGeom_ = nullptr;
  dBodyID wheel_[kWheels] = {nullptr, nullptr};
  dGeomID wheelGeom_[kWheels] = {nullptr, nullptr};
  dJointID hinge_[kWheels] = {nullptr, nullptr};
  dBodyID caster_ = nullptr;
  dGeomID casterGeom_ = nullptr;
  dJointID ball_ = nullptr;

  float axleHeight_ = 0.0425f;
  double wheelRadius_[kWheels] = {0.0425, 0.0425};
  double gearRatio_[kWheels] = {54.06989644970414, 54.06989644970414};
  int lastCount_[kWheels] = {0, 0};

  // The wheel's absolute count from its hinge angle; falls as it rolls forward.
  int hingeCount(int wheel) const {
    const float angle = static_cast<float>(dJointGetHingeAngle(hinge_[wheel]));
    return static_cast<int>(kEncoderCounts[wheel] * static_cast<double>(angle) / kTwoPi);
  }

  void build();
};

void RobotModel::Impl::build() {
  dMass mass;
  chassis_ = dBodyCreate(world_);
  dMassSetBoxTotal(&mass, 5, kChassisSize[0], kChassisSize[1], kChassisSize[2]);
  dBodySetMass(chassis_, &mass);
  chassisGeom_ = dCreateBox(space_, kChassisSize[0], kChassisSize[1], kChassisSize[2]);
  dGeomSetBody(chassisGeom_, chassis_);
  dBodySetPosition(chassis_, 0, 0, kChassisZ);

  // A cylinder's axis is its z; turned about x it lies along -y.
  dMatrix3 wheelRotation;
  dRFromAxisAndAngle(wheelRotation, 1, 0, 0, static_cast<float>(Angle::kPi / 2));
  for (int i = 0; i < kWheels; ++i) {
    wheel_[i] = dBodyCreate(world_);
    dMassSetCylinderTotal(&mass, 0.2, 2, kWheelRadius, kWheelLength);
    dBodySetMass(wheel_[i], &mass);
    wheelGeom_[i] = dCreateCylinder(space_, kWheelRadius, kWheelLength);
    dGeomSetBody(wheelGeom_[i], wheel_[i]);
    dBodySetRotation(wheel_[i], wheelRotation);
  }
  dBodySetPosition(wheel_[0], kAxleX, -kWheelOffset, kWheelZ);
  dBodySetPosition(wheel_[1], kAxleX, kWheelOffset, kWheelZ);

  caster_ = dBodyCreate(world_);
  dMassSetSphereTotal(&mass, 0.1, kCasterRadius);
  dBodySetMass(caster_, &mass);
  casterGeom_ = dCreateSphere(space_, kCasterRadius);
  dGeomSetBody(casterGeom_, caster_);
  dBodySetPosition(caster_, -kCasterOffset, 0, kCasterZ);

  for (int i = 0; i < kWheels; ++i) {
    hinge_[i] = dJointCreateHinge(world_, nullptr);
    dJointAttach(hinge_[i], chassis_, wheel_[i]);
    dJointSetHingeAxis(hinge_[i], 0, 1, 0);
  }
  dJointSetHingeAnchor(hinge_[0], kAxleX, -kWheelOffset, kWheelZ);
  dJointSetHingeAnchor(hinge_[1], kAxleX, kWheelOffset, kWheelZ);

  ball_ = dJointCreateBall(world_, nullptr);
  dJointAttach(ball_, chassis_, caster_);
  dJointSetBallAnchor(ball_, -kCasterOffset, 0, kCasterZ);

  for (int i = 0; i < kWheels; ++i) {
    dJointSetHingeParam(hinge_[i], dParamFMax, 100);
    dJointSetHingeParam(hinge_[i], dParamFudgeFactor, 0.8);
  }

  const Color grey(0.7f, 0.7f, 0.7f, 1.0f);
  const dBodyID bodies[4] = {chassis_, wheel_[0], wheel_[1], caster_};
  const int types[4] = {ModelRecord::BoxType, ModelRecord::CylinderType, ModelRecord::CylinderType,
                        ModelRecord::SphereType};
  for (int i = 0; i < 4; ++i) {
    records_[i].type = types[i];
    records_[i].body = bodies[i];
    records_[i].color = grey;
    records_[i].collides = false;
  }
  records_[0].color = Color(70 / 255.0f, 140 / 255.0f, 198 / 255.0f, 255 / 255.0f);
  ModelManager models;
  models.addBox(&records_[0], 0.18f, 0.275f, 0.02f);
  models.addCylinder(&records_[1], 0.0425f, 0.01f);
  models.addCylinder(&records_[2], 0.0425f, 0.01f);
  models.addSphere(&records_[3], 0.031f);
}

RobotModel::RobotModel() : pImpl(new Impl) {
  // The axle height is the larger wheel radius.
  pImpl->axleHeight_ = static_cast<float>(std::fmax(pImpl->wheelRadius_[0], pImpl->wheelRadius_[1]));
}

RobotModel::~RobotModel() {
  ModelLock lock;
  if (pImpl->active_) {
    ModelManager models;
    for (ModelRecord& record : pImpl->records_) models.removeModel(&record);
  }
}

void RobotModel::activate() {
  ModelLock lock;
  // A second set of bodies would stay in the world, driven by nothing.
  if (pImpl->active_) return;
  pImpl->build();
  pImpl->active_ = true;
}

void RobotModel::setPosition(const Position<long>& position, OdeModel*, bool) {
  ModelLock lock;
  Impl& m = *pImpl;
  if (!m.active_) return;
  const double a = position.rad();
  dMatrix3 rotation;
  dRFromAxisAndAngle(rotation, 0, 0, 1, a);
  dGeomSetRotation(m.chassisGeom_, rotation);

  // The wheels' axis: the chassis's -y turned by a.
  const Position<float> axis =
      rotate_position(Position<float>(-1, 0, Angle()), position.angle + rad(Angle::kPi / 2));
  dMatrix3 wheelRotation;
  dRFromZAxis(wheelRotation, axis.x, axis.y, 0);

  const float fa = static_cast<float>(a);
  const float cx = static_cast<float>(position.x) / 1000.0f - 0.07f * std::cos(fa);
  const float cy = static_cast<float>(position.y) / 1000.0f - 0.07f * std::sin(fa);
  const float cz = m.axleHeight_ - 0.015f + 0.01f;
  dGeomSetPosition(m.chassisGeom_, cx, cy, cz);

  const float sides[kWheels] = {-kWheelOffset, kWheelOffset};
  for (int i = 0; i < kWheels; ++i) {
    const Position<float> offset = rotate_position(Position<float>(0.07f, sides[i], Angle()), position.angle);
    dGeomSetRotation(m.wheelGeom_[i], wheelRotation);
    dGeomSetPosition(m.wheelGeom_[i], cx + offset.x, cy + offset.y, cz + 0.015f);
  }
  const Position<float> caster = rotate_position(Position<float>(-kCasterOffset, 0, Angle()), position.angle);
  dGeomSetPosition(m.casterGeom_, cx + caster.x, cy + caster.y, cz + 0.01f);

  // The hinges are back at their reference angle: the odometry must not see
  // the jump as wheel motion.
  for (int i = 0; i < kWheels; ++i) m.lastCount_[i] = m.hingeCount(i);
}

Position<long> RobotModel::position() const {
  ModelLock lock;
  const Impl& m = *pImpl;
  if (!m.active_) return Position<long>();
  const dReal* p = dBodyGetPosition(m.chassis_);
  const dReal* r = dBodyGetRotation(m.chassis_);
  // The chassis's x axis is the first column (r[0], r[4]); level, this is
  // its rotation about z, in (-pi/2, 3pi/2].
  const double h = std::atan2(-r[0], r[4]) + Angle::kPi / 2;
  const float fh = static_cast<float>(h);
  const float x = static_cast<float>(p[0]) + 0.07f * std::cos(fh);
  const float y = static_cast<float>(p[1]) + 0.07f * std::sin(fh);
  return Position<long>(static_cast<long>(x * 1000), static_cast<long>(y * 1000), rad(h));
}

dBodyID RobotModel::bodyId() const {
  ModelLock lock;
  return pImpl->chassis_;
}

dBodyID RobotModel::wheelBodyId(int wheel) const {
  ModelLock lock;
  return valid_wheel(wheel) ? pImpl->wheel_[wheel] : nullptr;
}

dBodyID RobotModel::casterBodyId() const {
  ModelLock lock;
  return pImpl->caster_;
}

void RobotModel::setMotorOutput(int wheel, int output) {
  ModelLock lock;
  Impl& m = *pImpl;
  if (!m.active_ || !valid_wheel(wheel)) return;
  // ODE's hinge rate is the chassis's turn minus the wheel's about +y, so a
  // positive output rolls the wheel forward at a negative rate.
  const double velocity = -static_cast<double>(output) / 32768.0 * kTwoPi * 1000.0 / m.gearRatio_[wheel];
  dJointSetHingeParam(m.hinge_[wheel], dParamVel, static_cast<float>(velocity));
}

int RobotModel::encoderCount(int wheel) {
  ModelLock lock;
  Impl& m = *pImpl;
  if (!m.active_ || !valid_wheel(wheel)) return 0;
  const int counts = kEncoderCounts[wheel];
  const int count = m.hingeCount(wheel);
  int delta = m.lastCount_[wheel] - count;
  // The angle wrapped between -pi and pi: take the shorter way round.
  if (std::abs(delta) > counts / 2) {
    const int magnitude = counts - std::abs(delta) - 1;
    delta = delta > 0 ? -magnitude : magnitude;
  }
  m.lastCount_[wheel] = count;
  return delta;
}

}  // namespace tarn
