#ifndef TARN_SIMULATOR_MODEL_MANAGER_H
#define TARN_SIMULATOR_MODEL_MANAGER_H

#include <set>

typedef struct dxBody* dBodyID;

namespace tarn {

// A colour with components from 0 to 1; opaque black by default.
struct Color {
  Color() : red(0), green(0), blue(0), alpha(1) {}
  Color(float r, float g, float b, float a) : red(r), green(g), blue(b), alpha(a) {}

  float red;
  float green;
  float blue;
  float alpha;
};

// One drawable shape. It belongs to the model that registers it; the registry
// only points to it, so a model removes its record before the record goes.
struct ModelRecord {
  enum Type { BoxType = 0, CylinderType = 1, SphereType = 2 };

  int type = BoxType;
  dBodyID body = nullptr;
  // Metres: box edges along x, y, z; cylinder radius and length; sphere radius.
  float size[3] = {0, 0, 0};
  Color color;
  // Whether the body takes part in collisions with bodies other than the ground.
  bool collides = false;
};

// A handle to the one process-wide registry of drawable shapes and of the
// bodies that collide. The registry takes no lock: its callers hold the
// engine lock.
class ModelManager {
 public:
  ModelManager();
  ~ModelManager();

  // Each copies the sizes into the record, then registers it: the record joins
  // the drawing set, and its body the collision set when it collides.
  void addBox(ModelRecord* record, float x, float y, float z);
  void addCylinder(ModelRecord* record, float radius, float length);
  void addSphere(ModelRecord* record, float radius);

  void removeModel(ModelRecord* record);

  bool isCollisionBody(dBodyID body) const;

  std::set<ModelRecord*> models() const;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_MODEL_MANAGER_H
