#ifndef TARN_LIBRARY_URGDISTANCE_H
#define TARN_LIBRARY_URGDISTANCE_H

#include <memory>
#include <vector>

#include "Coordinate.h"
#include "RangeFinder.h"

namespace tarn {

class Connection;

// A range finder with the distances of its last scan: an UrgDevice that does
// the work, and the vector that receiveData() fills.
class UrgDistance : public Coordinate, public RangeFinder {
 public:
  UrgDistance();
  ~UrgDistance() override;

  const char* what() const override;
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

  // Receives one scan into the object's own vector. Without a connection the
  // vector stays as it was; a failed read leaves what it stored.
  bool receiveData();

  // The distance of step index; std::out_of_range at or past the last entry.
  long at(unsigned int index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_LIBRARY_URGDISTANCE_H
