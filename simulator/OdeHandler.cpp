/*
 * Builds the physics world once, on first use, and gives out its parts through handles that hold
 * nothing themselves. The constructor starts ODE before it makes anything, and the destructor
 * closes ODE after all else is gone.
 */
#include "OdeHandler.h"

#include <ode/ode.h>

namespace tarn {

namespace {

struct World {
  dWorldID world_;
  dSpaceID space_;
  dJointGroupID contactGroup_;
  dGeomID ground_;
  dSpaceID raySpace_;

  World() {
    dInitODE();
    world_ = dWorldCreate();
    space_ = dHashSpaceCreate(nullptr);
    contactGroup_ = dJointGroupCreate(0);
    // The plane z = 0 with its normal pointing up, so whatever lies below z = 0 is inside the
    // ground.
    ground_ = dCreatePlane(space_, 0, 0, 1, 0);
    dWorldSetGravity(world_, 0, 0, -9.8);
    dWorldSetCFM(world_, 1e-4);
    raySpace_ = dSimpleSpaceCreate(nullptr);
  }

  ~World() {
    // Each space destroys the geometries still in it, the ground among them.
    dSpaceDestroy(raySpace_);
    dSpaceDestroy(space_);
    // The contact joints go while the world they were made in still exists.
    dJointGroupDestroy(contactGroup_);
    dWorldDestroy(world_);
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

dWorldID OdeHandler::world() const { return theWorld().world_; }

dSpaceID OdeHandler::space() const { return theWorld().space_; }

dGeomID OdeHandler::ground() const { return theWorld().ground_; }

dJointGroupID OdeHandler::contactGroup() const { return theWorld().contactGroup_; }

dSpaceID OdeHandler::raySpace() const { return theWorld().raySpace_; }

}  // namespace tarn
