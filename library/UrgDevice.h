#ifndef TARN_LIBRARY_URGDEVICE_H
#define TARN_LIBRARY_URGDEVICE_H

#include <memory>
#include <vector>

#include "Coordinate.h"
#include "RangeFinder.h"

namespace tarn {

class Connection;

// The driver of a URG-family range finder that speaks SCIP 2.0, over a serial
// port of its own or a connection it is given. It keeps the sensor's
// parameters and the capture settings; every exchange goes through its
// ScipClient.
//
// Threads: one thread at a time uses a driver.
class UrgDevice : public Coordinate, public RangeFinder {
 public:
  UrgDevice();
  // Deletes the connection only when the driver made it; sends nothing.
  ~UrgDevice() override;

  const char* what() const override;
  // Switches the laser off and closes a connection in use first.
  bool connect(const char* device, long baudrate) override;
  void disconnect() override;
  bool isConnected() const override;
  // Not owned; a connection that the driver made itself is deleted.
  void setConnection(Connection* connection) override;
  Connection* connection() override;
  int scanMsec() const override;
  unsigned int minDistance() const override;
  unsigned int maxDistance() const override;
  int maxIndex() const override;
  void reserved1(int) override;
  void reserved2(int) override;
  // Switches the laser off when connected, which ends a continuous capture.
  void setCaptureRange(int first_index, int last_index) override;
  void requestData() override;
  bool receiveData(std::vector<long>& data, long* timestamp) override;
  // Clamped to 0 .. AMAX; NaN gives 0.
  int rad2index(double radian) const override;
  double index2rad(int index) const override;

  // 0: one scan per request ("GD"); 1: continuous capture ("MD"); any other
  // value: a request sends nothing. Takes effect at the next request.
  void setCaptureMode(int mode);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_LIBRARY_URGDEVICE_H
