#include "OdeHandler.h"

#include <ode/ode.h>

namespace tarn {

namespace {

struct World {
  dWorldID world;
  dSpaceID space;
  dJointGroupID contactGroup;
  dGeomID ground;
  dSpaceID raySpace;

  World() {
    dInitODE();
    world = dWorldCreate();
    space = dHashSpaceCreate(nullptr);
    contactGroup = dJointGroupCreate(0);
    ground = dCreatePlane(space, 0, 0, 1, 0);
    dWorldSetGravity(world, 0, 0, -9.8);
    dWorldSetCFM(world, 1e-4);
    raySpace = dSimpleSpaceCreate(nullptr);
  }

  ~World() {
    // Each space destroys the geometries still in it, the ground among them.
    dSpaceDestroy(raySpace);
    dSpaceDestroy(space);
    dJointGroupDestroy(contactGroup);
    dWorldDestroy(world);
    dCloseODE();
  }
};

World& theWorld() {
  static World world;
  return world;
}

}  // namespace

OdeHandler::OdeHandler() { theWorld(); }

OdeHandler::~OdeHandler() = default;

dWorldID OdeHandler::world() const { return theWorld().world; }

dSpaceID OdeHandler::space() const { return theWorld().space; }

dGeomID OdeHandler::ground() const { return theWorld().ground; }

dJointGroupID OdeHandler::contactGroup() const { return theWorld().contactGroup; }

dSpaceID OdeHandler::raySpace() const { return theWorld().raySpace; }

}  // namespace tarn
