/*
 * Turns capture settings into SCIP request lines, sends them through the client, and converts
 * between angles and step indices with the parameters read from the sensor. A successful connect
 * replaces those parameters and sets the capture range to the sensor's whole area, so a narrower
 * range has to be set after connecting. requestData only sends; receiveData then reads the answer
 * over the same connection. The settings are plain state, read when the next request is built.
 */
#include "UrgDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Connection.h"
#include "ScipClient.h"
#include "SensorParameter.h"
#include "SerialDevice.h"

namespace tarn {
namespace {

constexpr double kTwoPi = 6.283185307179586;

enum CaptureMode { kSingleScan = 0, kContinuous = 1 };

// Requests have fixed-width fields; longer output is cut to this.
constexpr size_t kRequestLength = 16;
constexpr int kMaxCaptureTimes = 99;

}  // namespace

struct UrgDevice::Impl {
  std::string error_ = "not connected.";
  // Either owned_.get() or a borrowed pointer that must stay valid while it is set here. It
  // survives disconnect, so a later connect uses the same object again.
  Connection* connection_ = nullptr;
  // Declared before client_, so it is destroyed after the client that was given its pointer.
  std::unique_ptr<Connection> owned_;  // the connection when the driver made it
  ScipClient client_;
  SensorParameter parameter_;
  int capture_mode_ = kSingleScan;
  int first_index_ = 0;
  int last_index_ = 0;
  int skip_lines_ = 1;
  int capture_times_ = 0;
  int skip_frames_ = 0;

  bool connected() const { return connection_ && connection_->isConnected(); }

  // The laser goes off first because that command needs the link still open.
  void close() {
    if (connected()) client_.laserOff();
    if (connection_) connection_->disconnect();
  }
};

UrgDevice::UrgDevice() : pImpl(new Impl) {}

UrgDevice::~UrgDevice() = default;

// The pointer leads into error_ and holds only until the next call that changes the message.
const char* UrgDevice::what() const { return pImpl->error_.c_str(); }

bool UrgDevice::connect(const char* device, long baudrate) {
  Impl& d = *pImpl;
  d.close();
  if (!d.connection_) {
    d.owned_.reset(new SerialDevice);
    d.connection_ = d.owned_.get();
  }
  d.client_.setConnection(d.connection_);

  if (!d.client_.connect(device, baudrate)) {
    d.close();
    // Taken after closing, so it holds what the laser-off exchange left.
    d.error_ = d.client_.what();
    return false;
  }

  // Loaded into a local, so a failed load leaves the earlier parameters and range as they were.
  SensorParameter loaded;
  if (!d.client_.loadParameter(loaded)) {
    // Taken before closing, since the laser-off exchange may replace the client's message.
    d.error_ = d.client_.what();
    d.close();
    return false;
  }
  d.parameter_ = loaded;
  d.first_index_ = loaded.area_min;
  d.last_index_ = loaded.area_max;
  d.error_ = "connected.";
  return true;
}

void UrgDevice::disconnect() { pImpl->close(); }

bool UrgDevice::isConnected() const { return pImpl->connected(); }

// A borrowed connection that is replaced is neither closed nor deleted.
void UrgDevice::setConnection(Connection* connection) {
  Impl& d = *pImpl;
  // Handing the driver its own connection back keeps it owned: it would
  // leak otherwise.
  if (d.owned_.get() != connection) d.owned_.reset();
  d.connection_ = connection;
  d.client_.setConnection(connection);
}

Connection* UrgDevice::connection() { return pImpl->connection_; }

// 600 rpm gives 60000 / 600 = 100 ms; without a positive speed the result is 1, which avoids
// dividing by zero.
int UrgDevice::scanMsec() const {
  const int rpm = pImpl->parameter_.scan_rpm;
  return rpm > 0 ? 60000 / rpm : 1;
}

unsigned int UrgDevice::minDistance() const {
  return static_cast<unsigned int>(pImpl->parameter_.distance_min);
}

unsigned int UrgDevice::maxDistance() const {
  return static_cast<unsigned int>(pImpl->parameter_.distance_max);
}

int UrgDevice::maxIndex() const {
  const int last = pImpl->parameter_.area_max;
  return last > 0 ? last : 1;
}

void UrgDevice::reserved1(int) {}

void UrgDevice::reserved2(int) {}

void UrgDevice::setCaptureRange(int first_index, int last_index) {
  Impl& d = *pImpl;
  if (d.connected()) d.client_.laserOff();
  d.first_index_ = first_index;
  d.last_index_ = last_index;
}

void UrgDevice::requestData() {
  Impl& d = *pImpl;
  char line[64] = "";
  if (d.capture_mode_ == kSingleScan) {
    // A refused laser-on shows later as a failed receive.
    d.client_.laserOn();
    // Steps 44 to 725 with skip_lines_ 1 give "GD0044072501" and the newline, 13 characters.
    std::snprintf(line, sizeof(line), "GD%04d%04d%02u\n", d.first_index_, d.last_index_,
                  static_cast<unsigned>(d.skip_lines_));
  } else if (d.capture_mode_ == kContinuous) {
    // Two digits: 0, scans without end, stands in for more than 99.
    const int times = d.capture_times_ > kMaxCaptureTimes ? 0 : d.capture_times_;
    // The same range gives "MD0044072501000" and the newline: 16 characters, exactly
    // kRequestLength.
    std::snprintf(line, sizeof(line), "MD%04d%04d%02u%01u%02u\n", d.first_index_, d.last_index_,
                  static_cast<unsigned>(d.skip_lines_), static_cast<unsigned>(d.skip_frames_),
                  static_cast<unsigned>(times));
  }
  const size_t length = std::min(std::strlen(line), kRequestLength);
  d.client_.send(line, static_cast<int>(length));
}

bool UrgDevice::receiveData(std::vector<long>& data, long* timestamp) {
  Impl& d = *pImpl;
  if (!d.connected()) {
    d.error_ = "not connected.";
    return false;
  }
  return d.client_.receiveCaptureData(data, timestamp);
}

// Angle 0 lies at area_front. With area_total 1024 and area_front 384, a quarter turn is 256
// steps, so the index is 640, if area_max allows it.
int UrgDevice::rad2index(double radian) const {
  const SensorParameter& p = pImpl->parameter_;
  // Clamped in floating point, so that no huge or NaN value is converted.
  double index = std::floor(p.area_total * radian / kTwoPi + 0.5) + p.area_front;
  // Written as a negation because every comparison with NaN is false, so NaN lands here too.
  if (!(index >= 0.0)) index = 0.0;
  if (index > p.area_max) index = p.area_max;
  return static_cast<int>(index);
}

// The inverse of rad2index but unclamped: with the same numbers, 640 gives (640 - 384) * kTwoPi /
// 1024, a quarter turn.
double UrgDevice::index2rad(int index) const {
  const SensorParameter& p = pImpl->parameter_;
  return (static_cast<double>(index) - p.area_front) * kTwoPi / p.area_total;
}

void UrgDevice::setCaptureMode(int mode) { pImpl->capture_mode_ = mode; }

}  // namespace tarn
