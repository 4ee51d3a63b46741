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
  std::string error = "not connected.";
  Connection* connection = nullptr;
  std::unique_ptr<Connection> owned;  // the connection when the driver made it
  ScipClient client;
  SensorParameter parameter;
  int capture_mode = kSingleScan;
  int first_index = 0;
  int last_index = 0;
  int skip_lines = 1;
  int capture_times = 0;
  int skip_frames = 0;

  bool connected() const { return connection && connection->isConnected(); }

  void close() {
    if (connected()) client.laserOff();
    if (connection) connection->disconnect();
  }
};

UrgDevice::UrgDevice() : pImpl(new Impl) {}

UrgDevice::~UrgDevice() = default;

const char* UrgDevice::what() const { return pImpl->error.c_str(); }

bool UrgDevice::connect(const char* device, long baudrate) {
  Impl& d = *pImpl;
  d.close();
  if (!d.connection) {
    d.owned.reset(new SerialDevice);
    d.connection = d.owned.get();
  }
  d.client.setConnection(d.connection);

  if (!d.client.connect(device, baudrate)) {
    d.close();
    // Taken after closing, so it holds what the laser-off exchange left.
    d.error = d.client.what();
    return false;
  }

  SensorParameter loaded;
  if (!d.client.loadParameter(loaded)) {
    d.error = d.client.what();
    d.close();
    return false;
  }
  d.parameter = loaded;
  d.first_index = loaded.area_min;
  d.last_index = loaded.area_max;
  d.error = "connected.";
  return true;
}

void UrgDevice::disconnect() { pImpl->close(); }

bool UrgDevice::isConnected() const { return pImpl->connected(); }

void UrgDevice::setConnection(Connection* connection) {
  Impl& d = *pImpl;
  // Handing the driver its own connection back keeps it owned: it would
  // leak otherwise.
  if (d.owned.get() != connection) d.owned.reset();
  d.connection = connection;
  d.client.setConnection(connection);
}

Connection* UrgDevice::connection() { return pImpl->connection; }

int UrgDevice::scanMsec() const {
  const int rpm = pImpl->parameter.scan_rpm;
  return rpm > 0 ? 60000 / rpm : 1;
}

unsigned int UrgDevice::minDistance() const {
  return static_cast<unsigned int>(pImpl->parameter.distance_min);
}

unsigned int UrgDevice::maxDistance() const {
  return static_cast<unsigned int>(pImpl->parameter.distance_max);
}

int UrgDevice::maxIndex() const {
  const int last = pImpl->parameter.area_max;
  return last > 0 ? last : 1;
}

void UrgDevice::reserved1(int) {}

void UrgDevice::reserved2(int) {}

void UrgDevice::setCaptureRange(int first_index, int last_index) {
  Impl& d = *pImpl;
  if (d.connected()) d.client.laserOff();
  d.first_index = first_index;
  d.last_index = last_index;
}

void UrgDevice::requestData() {
  Impl& d = *pImpl;
  char line[64] = "";
  if (d.capture_mode == kSingleScan) {
    // A refused laser-on shows later as a failed receive.
    d.client.laserOn();
    std::snprintf(line, sizeof(line), "GD%04d%04d%02u\n", d.first_index, d.last_index,
                  static_cast<unsigned>(d.skip_lines));
  } else if (d.capture_mode == kContinuous) {
    // Two digits: 0, scans without end, stands in for more than 99.
    const int times = d.capture_times > kMaxCaptureTimes ? 0 : d.capture_times;
    std::snprintf(line, sizeof(line), "MD%04d%04d%02u%01u%02u\n", d.first_index, d.last_index,
                  static_cast<unsigned>(d.skip_lines), static_cast<unsigned>(d.skip_frames),
                  static_cast<unsigned>(times));
  }
  const size_t length = std::min(std::strlen(line), kRequestLength);
  d.client.send(line, static_cast<int>(length));
}

bool UrgDevice::receiveData(std::vector<long>& data, long* timestamp) {
  Impl& d = *pImpl;
  if (!d.connected()) {
    d.error = "not connected.";
    return false;
  }
  return d.client.receiveCaptureData(data, timestamp);
}

int UrgDevice::rad2index(double radian) const {
  const SensorParameter& p = pImpl->parameter;
  // Clamped in floating point, so that no huge or NaN value is converted.
  double index = std::floor(p.area_total * radian / kTwoPi + 0.5) + p.area_front;
  if (!(index >= 0.0)) index = 0.0;
  if (index > p.area_max) index = p.area_max;
  return static_cast<int>(index);
}

double UrgDevice::index2rad(int index) const {
  const SensorParameter& p = pImpl->parameter;
  return (static_cast<double>(index) - p.area_front) * kTwoPi / p.area_total;
}

void UrgDevice::setCaptureMode(int mode) { pImpl->capture_mode = mode; }

}  // namespace tarn
