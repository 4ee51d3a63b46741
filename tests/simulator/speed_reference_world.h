#ifndef TARN_TESTS_SIMULATOR_SPEED_REFERENCE_WORLD_H
#define TARN_TESTS_SIMULATOR_SPEED_REFERENCE_WORLD_H

// The world the speed figures are taken in: the example robot with the
// range finder fixed on top of it, and ten boxes in two rows along the line
// the robot follows, so that every scan meets them.

#include <ode/ode.h>
#include <unistd.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "Box.h"
#include "Device.h"
#include "DeviceManager.h"
#include "ModelManager.h"
#include "OdeHandler.h"
#include "OdeModel.h"
#include "Position.h"

namespace tarn_test {

class ReferenceWorld {
 public:
  ReferenceWorld() {
    // Away from the ports from 9608 that the port tests assert.
    const int first = 40000 + (getpid() % 400) * 25;
    while (manager_.nextPort() < first - 1) {
    }
    manager_.createDevice("ttyACM0", "UrgDevice", "urg");
    manager_.createDevice("ttyUSB0", "DifferentialDrive", "robot");
    manager_.device("robot")->activate();
    manager_.device("urg")->activate();
    tarn::OdeModel* robot = manager_.model("robot");
    robot->setPosition(tarn::Position<long>(0, 0, tarn::deg(0)), nullptr, false);
    manager_.model("urg")->setPosition(tarn::Position<long>(0, 0, tarn::deg(0)), robot, true);
    for (int i = 0; i < 10; ++i) {
      auto box = std::make_unique<tarn::Box>(300, 300, 300, 5.0f);
      box->setPosition(tarn::Position<long>(800 + 900 * (i / 2), i % 2 ? 700 : -700, tarn::deg(15 * i)),
                       nullptr, false);
      boxes_.push_back(std::move(box));
    }
  }
  ~ReferenceWorld() { manager_.deleteAllDevices(); }
  ReferenceWorld(const ReferenceWorld&) = delete;
  ReferenceWorld& operator=(const ReferenceWorld&) = delete;

  int urgPort() const { return manager_.port("ttyACM0"); }
  int robotPort() const { return manager_.port("ttyUSB0"); }
  tarn::OdeModel* sensor() const { return manager_.model("urg"); }
  tarn::OdeModel* robot() const { return manager_.model("robot"); }

 private:
  tarn::DeviceManager manager_;
  std::vector<std::unique_ptr<tarn::Box>> boxes_;
};

// The bodies' poses and velocities, so that plain ODE can start from the
// very state the engine's measurement started from.
class BodySnapshot {
 public:
  void take() {
    states_.clear();
    for (const tarn::ModelRecord* record : tarn::ModelManager().models()) {
      if (record->body == nullptr) continue;
      State s{record->body, {}, {}, {}, {}};
      const dReal* p = dBodyGetPosition(s.body);
      const dReal* q = dBodyGetQuaternion(s.body);
      const dReal* v = dBodyGetLinearVel(s.body);
      const dReal* w = dBodyGetAngularVel(s.body);
      for (int i = 0; i < 3; ++i) {
        s.position[i] = p[i];
        s.velocity[i] = v[i];
        s.spin[i] = w[i];
      }
      for (int i = 0; i < 4; ++i) s.quaternion[i] = q[i];
      states_.push_back(s);
    }
  }
  void restore() const {
    for (const State& s : states_) {
      dBodySetPosition(s.body, s.position[0], s.position[1], s.position[2]);
      dBodySetQuaternion(s.body, s.quaternion);
      dBodySetLinearVel(s.body, s.velocity[0], s.velocity[1], s.velocity[2]);
      dBodySetAngularVel(s.body, s.spin[0], s.spin[1], s.spin[2]);
    }
  }

 private:
  struct State {
    dBodyID body;
    dReal position[3];
    dQuaternion quaternion;
    dReal velocity[3];
    dReal spin[3];
  };
  std::vector<State> states_;
};

// Plain ODE's side of a step over the same world: the engine's contact rule
// (ground contacts always; others only where a box or cylinder takes part)
// and its surface, written out here apart from the engine.
struct PlainContacts {
  dWorldID world;
  dSpaceID space;
  dGeomID ground;
  dJointGroupID group;
  std::unordered_set<dBodyID> colliding;

  PlainContacts() {
    tarn::OdeHandler ode;
    world = ode.world();
    space = ode.space();
    ground = ode.ground();
    group = ode.contactGroup();
    for (const tarn::ModelRecord* record : tarn::ModelManager().models()) {
      if (record->collides) colliding.insert(record->body);
    }
  }

  static void near(void* data, dGeomID o1, dGeomID o2) {
    PlainContacts& p = *static_cast<PlainContacts*>(data);
    dContact contacts[10];
    const int n = dCollide(o1, o2, 10, &contacts[0].geom, sizeof(dContact));
    if (o1 != p.ground && o2 != p.ground) {
      if (n <= 0) return;
      if (!p.colliding.count(dGeomGetBody(o1)) && !p.colliding.count(dGeomGetBody(o2))) return;
    }
    for (int i = 0; i < n; ++i) {
      dContact& c = contacts[i];
      c.surface.mode = dContactBounce | dContactSoftERP | dContactSoftCFM;
      c.surface.mu = 6.2;
      c.surface.bounce = 0.5;
      c.surface.bounce_vel = 0.1;
      c.surface.soft_erp = 0.1;
      c.surface.soft_cfm = 0.01;
      dJointID j = dJointCreateContact(p.world, p.group, &c);
      dJointAttach(j, dGeomGetBody(c.geom.g1), dGeomGetBody(c.geom.g2));
    }
  }

  // Collision and one step of 1 ms, without rays.
  void step() {
    dSpaceCollide(space, this, near);
    dWorldStep(world, 0.001);
    dJointGroupEmpty(group);
  }
};

}  // namespace tarn_test

#endif  // TARN_TESTS_SIMULATOR_SPEED_REFERENCE_WORLD_H
