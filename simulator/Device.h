#ifndef TARN_SIMULATOR_DEVICE_H
#define TARN_SIMULATOR_DEVICE_H

#include "Coordinate.h"

namespace tarn {

// Something the physics thread runs at given simulated milliseconds. Every
// device is also a coordinate frame, a child of the root at the origin.
class Device : public Coordinate {
 public:
  Device() = default;
  ~Device() override = default;

  // Sets a named parameter; meant for before activate.
  virtual void setParameter(const char* key, const char* value) = 0;
  // Builds the device's bodies in the physics world.
  virtual void activate() = 0;
  // One run; called only by the physics thread, with the engine lock held.
  virtual void execute() = 0;
  // Simulated milliseconds from this run to the next.
  virtual int intervalMsec() const = 0;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_DEVICE_H
