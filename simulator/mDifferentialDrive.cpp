/*
 * Passes motion commands and queries on to a DifferentialDrive held inside a MonitoredDriver; this
 * layer keeps no state besides that object. Connecting and what() go through the MonitoredDriver,
 * so that the run mode decides what is reached, while the other forwarded calls go straight to its
 * driver_ member. The reserved members touch neither and do nothing or return a fixed value.
 */
#include "mDifferentialDrive.h"

#include "DifferentialDrive.h"
#include "MonitoredDriver.h"

namespace tarn {

// A derived struct rather than an alias, because the header already declares Impl as a nested
// struct.
struct mDifferentialDrive::Impl : MonitoredDriver<DifferentialDrive> {};

mDifferentialDrive::mDifferentialDrive() : pImpl(new Impl) {}

// Defaulted here, where Impl is complete: in the header unique_ptr would have to delete an
// incomplete type.
mDifferentialDrive::~mDifferentialDrive() = default;

bool mDifferentialDrive::connect(const char* device, long baudrate) { return pImpl->connect(device, baudrate); }

const char* mDifferentialDrive::what() const { return pImpl->what(); }

void mDifferentialDrive::disconnect() { pImpl->driver_.disconnect(); }

bool mDifferentialDrive::isConnected() const { return pImpl->driver_.isConnected(); }

// Goes past the MonitoredDriver, so no run mode is consulted here.
void mDifferentialDrive::setConnection(Connection* connection) { pImpl->driver_.setConnection(connection); }

Connection* mDifferentialDrive::connection() { return pImpl->driver_.connection(); }

void mDifferentialDrive::followLine(const Position<long>& line, const Coordinate* frame) {
  pImpl->driver_.followLine(line, frame);
}

void mDifferentialDrive::reserved1() {}

void mDifferentialDrive::followCircle(const Point<long>& center, long radius, const Coordinate* frame) {
  pImpl->driver_.followCircle(center, radius, frame);
}

void mDifferentialDrive::reserved2() {}

void mDifferentialDrive::spin(const Angle& velocity) { pImpl->driver_.spin(velocity); }

void mDifferentialDrive::rotate(const Angle& angle, const Coordinate* frame) {
  pImpl->driver_.rotate(angle, frame);
}

void mDifferentialDrive::stop() { pImpl->driver_.stop(); }

Position<long> mDifferentialDrive::position(Coordinate* frame) const {
  return pImpl->driver_.position(frame);
}

int mDifferentialDrive::reserved3() const { return 0; }

Angle mDifferentialDrive::reserved4() const { return Angle(); }

void mDifferentialDrive::reserved5() {}

void mDifferentialDrive::reserved6() {}

void mDifferentialDrive::reserved7() {}

void mDifferentialDrive::reserved8() {}

void mDifferentialDrive::reserved9() {}

int mDifferentialDrive::reserved10() const { return 0; }

// The wheel number is not checked here; the driver's result comes back unchanged.
bool mDifferentialDrive::setWheelVelocity(unsigned wheel, long velocity) {
  return pImpl->driver_.setWheelVelocity(wheel, velocity);
}

std::string mDifferentialDrive::reservedText() const { return "Not implemented."; }

void mDifferentialDrive::reserved11() {}

void mDifferentialDrive::reserved12() {}

void mDifferentialDrive::reserved13() {}

void mDifferentialDrive::reserved14() {}

void mDifferentialDrive::reserved15() {}

void mDifferentialDrive::reserved16() {}

void mDifferentialDrive::reserved17() {}

}  // namespace tarn
