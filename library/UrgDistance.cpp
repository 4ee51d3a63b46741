#include "UrgDistance.h"

#include "UrgDevice.h"

namespace tarn {

struct UrgDistance::Impl {
  UrgDevice device;
  std::vector<long> data;
};

UrgDistance::UrgDistance() : pImpl(new Impl) {}

UrgDistance::~UrgDistance() = default;

const char* UrgDistance::what() const { return pImpl->device.what(); }

bool UrgDistance::connect(const char* device, long baudrate) {
  return pImpl->device.connect(device, baudrate);
}

void UrgDistance::disconnect() { pImpl->device.disconnect(); }

bool UrgDistance::isConnected() const { return pImpl->device.isConnected(); }

void UrgDistance::setConnection(Connection* connection) { pImpl->device.setConnection(connection); }

Connection* UrgDistance::connection() { return pImpl->device.connection(); }

int UrgDistance::scanMsec() const { return pImpl->device.scanMsec(); }

unsigned int UrgDistance::minDistance() const { return pImpl->device.minDistance(); }

unsigned int UrgDistance::maxDistance() const { return pImpl->device.maxDistance(); }

int UrgDistance::maxIndex() const { return pImpl->device.maxIndex(); }

void UrgDistance::reserved1(int value) { pImpl->device.reserved1(value); }

void UrgDistance::reserved2(int value) { pImpl->device.reserved2(value); }

void UrgDistance::setCaptureRange(int first_index, int last_index) {
  pImpl->device.setCaptureRange(first_index, last_index);
}

void UrgDistance::requestData() { pImpl->device.requestData(); }

bool UrgDistance::receiveData(std::vector<long>& data, long* timestamp) {
  return pImpl->device.receiveData(data, timestamp);
}

int UrgDistance::rad2index(double radian) const { return pImpl->device.rad2index(radian); }

double UrgDistance::index2rad(int index) const { return pImpl->device.index2rad(index); }

void UrgDistance::setCaptureMode(int mode) { pImpl->device.setCaptureMode(mode); }

bool UrgDistance::receiveData() {
  long timestamp = 0;
  RangeFinder& self = *this;  // through the interface, as an override would expect
  return self.receiveData(pImpl->data, &timestamp);
}

long UrgDistance::at(unsigned int index) const { return pImpl->data.at(index); }

}  // namespace tarn
