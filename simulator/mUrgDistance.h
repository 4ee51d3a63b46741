#ifndef TARN_SIMULATOR_M_URG_DISTANCE_H
#define TARN_SIMULATOR_M_URG_DISTANCE_H

#include <memory>
#include <vector>

#include "Coordinate.h"
#include "RangeFinder.h"

namespace tarn {

class Connection;

// The range finder that scripts use: an UrgDistance that reaches the real
// sensor over its serial port, or in a simulation run the simulated sensor of
// that name over TCP, or nothing in a playback run. The run mode is read once,
// at construction.
class mUrgDistance : public Coordinate, public RangeFinder {
 public:
  mUrgDistance();
  ~mUrgDistance() override;

  const char* what() const override;
  // By run mode: the real device at that baud rate; the simulated device of
  // that name (the baud rate unused); or false with nothing touched.
  bool connect(const char* device, long baudrate) override;
  void disconnect() override;
  bool isConnected() const override;
  void setConnection(Connection* connection) override;
  Connection* connection() override;
  int scanMsec() const override;
  unsigned int minDistance() const override;
  unsigned int maxDistance() const override;
  int maxIndex() const override;
  void reserved1(int) override;
  void reserved2(int) override;
  void setCaptureRange(int first_index, int last_index) override;
  void requestData() override;
  bool receiveData(std::vector<long>& data, long* timestamp) override;
  int rad2index(double radian) const override;
  double index2rad(int index) const override;

  void setCaptureMode(int mode);
  // Into the wrapped driver's own vector, which at reads.
  bool receiveData();
  // std::out_of_range at or past the last value.
  long at(unsigned int index) const;

  // Placeholders; they do nothing.
  void reserved3();
  void reserved4();

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_M_URG_DISTANCE_H
