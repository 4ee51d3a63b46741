#ifndef TARN_SIMULATOR_ODE_HANDLER_H
#define TARN_SIMULATOR_ODE_HANDLER_H

// The ODE handle types, declared as <ode/common.h> does, so that users of the
// world need not see the rest of ODE.
typedef struct dxWorld* dWorldID;
typedef struct dxSpace* dSpaceID;
typedef struct dxGeom* dGeomID;
typedef struct dxJointGroup* dJointGroupID;

namespace tarn {

// A handle to the one process-wide physics world (metres, kilograms,
// seconds). The world is made when the first handle is constructed and
// destroyed at process exit; a handle owns nothing.
class OdeHandler {
 public:
  OdeHandler();
  ~OdeHandler();

  // Models create their bodies in the world and their geometries in the space.
  dWorldID world() const;
  dSpaceID space() const;
  dGeomID ground() const;
  dJointGroupID contactGroup() const;

  // Sensor rays live here, apart from the world's space: in one space every
  // ray would be paired with every other ray. The engine moves each ray it is
  // given into this space.
  dSpaceID raySpace() const;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_ODE_HANDLER_H
