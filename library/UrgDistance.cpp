/*
 * Passes the range-finder calls on to one UrgDevice and adds storage for a single scan. The
 * receiveData without arguments fills that storage and at reads from it, while the form with
 * arguments writes to the caller's vector and leaves the stored scan alone. Either one needs a
 * requestData before it, as receiving sends no request.
 */
#include "UrgDistance.h"

#include "UrgDevice.h"

namespace tarn {

struct UrgDistance::Impl {
  UrgDevice device_;
  // Empty until the first receiveData(). Connecting and disconnecting do not clear it, so at can
  // still return distances from an earlier connection.
  std::vector<long> data_;
};

UrgDistance::UrgDistance() : pImpl(new Impl) {}

UrgDistance::~UrgDistance() = default;

const char* UrgDistance::what() const { return pImpl->device_.what(); }

bool UrgDistance::connect(const char* device, long baudrate) {
  return pImpl->device_.connect(device, baudrate);
}

void UrgDistance::disconnect() { pImpl->device_.disconnect(); }

bool UrgDistance::isConnected() const { return pImpl->device_.isConnected(); }

// The connection stays the caller's and must remain valid while the device uses it.
void UrgDistance::setConnection(Connection* connection) { pImpl->device_.setConnection(connection); }

Connection* UrgDistance::connection() { return pImpl->device_.connection(); }

int UrgDistance::scanMsec() const { return pImpl->device_.scanMsec(); }

unsigned int UrgDistance::minDistance() const { return pImpl->device_.minDistance(); }

unsigned int UrgDistance::maxDistance() const { return pImpl->device_.maxDistance(); }

int UrgDistance::maxIndex() const { return pImpl->device_.maxIndex(); }

void UrgDistance::reserved1(int value) { pImpl->device_.reserved1(value); }

void UrgDistance::reserved2(int value) { pImpl->device_.reserved2(value); }

void UrgDistance::setCaptureRange(int first_index, int last_index) {
  pImpl->device_.setCaptureRange(first_index, last_index);
}

void UrgDistance::requestData() { pImpl->device_.requestData(); }

bool UrgDistance::receiveData(std::vector<long>& data, long* timestamp) {
  return pImpl->device_.receiveData(data, timestamp);
}

int UrgDistance::rad2index(double radian) const { return pImpl->device_.rad2index(radian); }

double UrgDistance::index2rad(int index) const { return pImpl->device_.index2rad(index); }

void UrgDistance::setCaptureMode(int mode) { pImpl->device_.setCaptureMode(mode); }

bool UrgDistance::receiveData() {
  // Needed only as a place for the call to write; the value is dropped.
  long timestamp = 0;
  RangeFinder& self = *this;  // through the interface, as an override would expect
  return self.receiveData(pImpl->data_, &timestamp);
}

// Before anything is stored, even index 0 throws.
long UrgDistance::at(unsigned int index) const { return pImpl->data_.at(index); }

}  // namespace tarn
