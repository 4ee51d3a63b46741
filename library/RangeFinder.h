#ifndef TARN_LIBRARY_RANGEFINDER_H
#define TARN_LIBRARY_RANGEFINDER_H

#include <vector>

namespace tarn {

class Connection;

// A scanning range sensor. Distances are in millimetres; a step index counts
// the sensor's measuring directions as the sensor numbers them; angles are in
// radians, 0 straight ahead and growing with the step index.
class RangeFinder {
 public:
  virtual ~RangeFinder() = default;

  virtual const char* what() const = 0;
  virtual bool connect(const char* device, long baudrate) = 0;
  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual void setConnection(Connection* connection) = 0;
  virtual Connection* connection() = 0;
  virtual int scanMsec() const = 0;
  virtual unsigned int minDistance() const = 0;
  virtual unsigned int maxDistance() const = 0;
  virtual int maxIndex() const = 0;
  // Kept for the layout of the interface; they do nothing.
  virtual void reserved1(int) = 0;
  virtual void reserved2(int) = 0;
  virtual void setCaptureRange(int first_index, int last_index) = 0;
  virtual void requestData() = 0;
  virtual bool receiveData(std::vector<long>& data, long* timestamp) = 0;
  virtual int rad2index(double radian) const = 0;
  virtual double index2rad(int index) const = 0;

  // Through the interface, so that each implementation's rad2index applies.
  int deg2index(int degree) const { return rad2index(degree * 3.141592653589793 / 180.0); }
};

}  // namespace tarn

#endif  // TARN_LIBRARY_RANGEFINDER_H
