#ifndef TARN_SIMULATOR_URG_DEVICE_DEVICE_H
#define TARN_SIMULATOR_URG_DEVICE_DEVICE_H

#include <memory>

#include "Device.h"
#include "OdeModel.h"

namespace tarn {

// A simulated URG-family laser range finder: serves SCIP 2.0 to one client at
// a time on a loopback TCP port of its own, and answers GD with a scan
// measured by one physics ray per step, timed in simulated milliseconds.
class UrgDevice_device : public Device, public OdeModel {
 public:
  // Listens on the port that the port scheme gives, recorded under name.
  // Throws std::runtime_error when no port could be had.
  explicit UrgDevice_device(const char* name);
  // Closes the client and the listener; the body leaves the world.
  ~UrgDevice_device() override;

  // "Type": "URG-04LX" chooses that sensor at activate, anything else the
  // UTM-30LX. Other keys are ignored.
  void setParameter(const char* key, const char* value) override;
  // The parameter set, the scan clock from 0, and the body.
  void activate() override;
  // One simulated millisecond of the server.
  void execute() override;
  int intervalMsec() const override;

  void setPosition(const Position<long>& position, OdeModel* parent, bool attach) override;
  Position<long> position() const override;
  dBodyID bodyId() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_URG_DEVICE_DEVICE_H
