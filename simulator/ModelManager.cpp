#include "ModelManager.h"

namespace tarn {

namespace {

struct Registry {
  std::set<ModelRecord*> drawing;
  std::set<dBodyID> collision;

  void add(ModelRecord* record) {
    drawing.insert(record);
    if (record->collides) {
      collision.insert(record->body);
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ModelManager::ModelManager() { registry(); }

ModelManager::~ModelManager() = default;

void ModelManager::addBox(ModelRecord* record, float x, float y, float z) {
  record->size[0] = x;
  record->size[1] = y;
  record->size[2] = z;
  registry().add(record);
}

void ModelManager::addCylinder(ModelRecord* record, float radius, float length) {
  record->size[0] = radius;
  record->size[1] = length;
  registry().add(record);
}

void ModelManager::addSphere(ModelRecord* record, float radius) {
  record->size[0] = radius;
  registry().add(record);
}

void ModelManager::removeModel(ModelRecord* record) {
  Registry& r = registry();
  r.collision.erase(record->body);
  r.drawing.erase(record);
}

bool ModelManager::isCollisionBody(dBodyID body) const {
  const std::set<dBodyID>& collision = registry().collision;
  return collision.find(body) != collision.end();
}

std::set<ModelRecord*> ModelManager::models() const { return registry().drawing; }

}  // namespace tarn
