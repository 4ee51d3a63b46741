/*
 * Keeps two process-wide sets that all handles share: records to draw and bodies that collide.
 * Adding writes the record's sizes before it enters the sets, and removal takes it out of both.
 */
#include "ModelManager.h"

namespace tarn {

namespace {

struct Registry {
  std::set<ModelRecord*> drawing_;
  std::set<dBodyID> collision_;

  void add(ModelRecord* record) {
    drawing_.insert(record);
    if (record->collides) {
      collision_.insert(record->body);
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
  // The body is read from the record, so the record must still name the one it was added with.
  // Erasing a body that is not in the set does nothing.
  r.collision_.erase(record->body);
  r.drawing_.erase(record);
}

bool ModelManager::isCollisionBody(dBodyID body) const {
  const std::set<dBodyID>& collision = registry().collision_;
  return collision.find(body) != collision.end();
}

// Copies the set but not the records, so the pointers are good only while their models keep them
// registered.
std::set<ModelRecord*> ModelManager::models() const { return registry().drawing_; }

}  // namespace tarn
