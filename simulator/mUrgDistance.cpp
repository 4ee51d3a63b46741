/*
 * Lets a script use an UrgDistance held inside a MonitoredDriver. Connecting and what() go through
 * the MonitoredDriver, which applies the run mode; the remaining forwarded calls reach its driver_
 * directly. A scan is asked for with requestData and collected with one of the two receiveData
 * forms.
 */
#include "mUrgDistance.h"

#include "MonitoredDriver.h"
#include "UrgDistance.h"

namespace tarn {

struct mUrgDistance::Impl : MonitoredDriver<UrgDistance> {};

mUrgDistance::mUrgDistance() : pImpl(new Impl) {}

// Must stay in this file: destroying the unique_ptr needs the full definition of Impl.
mUrgDistance::~mUrgDistance() = default;

bool mUrgDistance::connect(const char* device, long baudrate) { return pImpl->connect(device, baudrate); }

const char* mUrgDistance::what() const { return pImpl->what(); }

void mUrgDistance::disconnect() { pImpl->driver_.disconnect(); }

bool mUrgDistance::isConnected() const { return pImpl->driver_.isConnected(); }

void mUrgDistance::setConnection(Connection* connection) { pImpl->driver_.setConnection(connection); }

Connection* mUrgDistance::connection() { return pImpl->driver_.connection(); }

int mUrgDistance::scanMsec() const { return pImpl->driver_.scanMsec(); }

unsigned int mUrgDistance::minDistance() const { return pImpl->driver_.minDistance(); }

unsigned int mUrgDistance::maxDistance() const { return pImpl->driver_.maxDistance(); }

int mUrgDistance::maxIndex() const { return pImpl->driver_.maxIndex(); }

// Unlike reserved3 and reserved4, this one and reserved2 do reach the driver.
void mUrgDistance::reserved1(int value) { pImpl->driver_.reserved1(value); }

void mUrgDistance::reserved2(int value) { pImpl->driver_.reserved2(value); }

void mUrgDistance::setCaptureRange(int first_index, int last_index) {
  pImpl->driver_.setCaptureRange(first_index, last_index);
}

void mUrgDistance::requestData() { pImpl->driver_.requestData(); }

// Fills the caller's vector; use the form without arguments when the values are to be read through
// at.
bool mUrgDistance::receiveData(std::vector<long>& data, long* timestamp) {
  return pImpl->driver_.receiveData(data, timestamp);
}

int mUrgDistance::rad2index(double radian) const { return pImpl->driver_.rad2index(radian); }

double mUrgDistance::index2rad(int index) const { return pImpl->driver_.index2rad(index); }

void mUrgDistance::setCaptureMode(int mode) { pImpl->driver_.setCaptureMode(mode); }

bool mUrgDistance::receiveData() { return pImpl->driver_.receiveData(); }

// The index is not checked here, so the driver's std::out_of_range passes through to the caller.
long mUrgDistance::at(unsigned int index) const { return pImpl->driver_.at(index); }

// The driver has no such pair to forward to.
void mUrgDistance::reserved3() {}

void mUrgDistance::reserved4() {}

}  // namespace tarn
