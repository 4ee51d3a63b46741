/*
 * Turns motion calls in millimetres and radians into controller packets, and the controller's pose
 * reply back into a Position. Impl holds the connection, the packet object that sends over it and
 * the last error text. connect opens the link and checks the controller's version before it sends
 * anything that concerns motion. Poses given with a frame go through that frame's convertFrom
 * first, then through wrap32 and radian_to_count on their way to the packet.
 */
#include "DifferentialDrive.h"

#include <cmath>

#include "CommandPacket.h"
#include "Connection.h"
#include "SerialDevice.h"

namespace tarn {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr const char* no_response = "no response from controller.";
constexpr const char* old_version = "please update controller version.";

// Millimetres reach the controller as signed 32-bit register values.
std::int32_t wrap32(long value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

std::int32_t radian_to_count(double radians) {
  // Half a turn, pi, gives 32768; a quarter turn backwards gives -16384.
  const double count = std::trunc(radians * 65536.0 / two_pi);
  // Tested before fmod, which turns an infinity into NaN, and casting NaN to an integer is
  // undefined.
  if (!std::isfinite(count)) return 0;
  // Exact in double, and within int64's range, so the casts below are defined.
  const double wrapped = std::fmod(count, 4294967296.0);
  // Going through unsigned wraps the count: 40000 turns are 2621440000 counts, which come out as
  // -1673527296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(wrapped)));
}

double count_to_radian(std::uint16_t heading) { return heading * two_pi * (1.0 / 65536.0); }

struct DifferentialDrive::Impl {
  std::string error_ = "no error.";
  // Either the caller's object or the one in owned_; null until use is called.
  Connection* connection_ = nullptr;
  // Set while the connection is one that connect made.
  std::unique_ptr<Connection> owned_;
  CommandPacket packet_;

  // Sets both pointers together, so that the packets go out on the same connection that connect
  // and disconnect act on.
  void use(Connection* next) {
    connection_ = next;
    packet_.setConnection(next);
  }

  void disconnect() {
    if (connection_) connection_->disconnect();
  }
};

DifferentialDrive::DifferentialDrive() : pImpl(std::make_unique<Impl>()) {}

DifferentialDrive::~DifferentialDrive() = default;

// The pointer leads into error_, so the next stored message may invalidate it. A success does not
// clear the text.
const char* DifferentialDrive::what() const { return pImpl->error_.c_str(); }

bool DifferentialDrive::connect(const char* device, long baudrate) {
  // A connection from an earlier connect is used again, even after a failure; it is closed before
  // it is reopened.
  if (pImpl->connection_) {
    pImpl->connection_->disconnect();
  } else {
    pImpl->owned_ = std::make_unique<SerialDevice>();
    pImpl->use(pImpl->owned_.get());
  }
  if (!pImpl->connection_->connect(device, baudrate)) {
    pImpl->error_ = pImpl->connection_->what();
    return false;
  }

  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t revision = 0;
  if (!pImpl->packet_.version(major, minor, revision)) {
    pImpl->error_ = no_response;
    pImpl->disconnect();
    return false;
  }
  // The revision is left out of the test: 0.0.7 passes, 0.1.0 does not.
  if (major != 0 || minor != 0) {
    pImpl->error_ = old_version;
    pImpl->disconnect();
    return false;
  }
  pImpl->packet_.stop();
  return true;
}

void DifferentialDrive::disconnect() { pImpl->disconnect(); }

bool DifferentialDrive::isConnected() const { return pImpl->connection_ && pImpl->connection_->isConnected(); }

void DifferentialDrive::setConnection(Connection* connection) {
  // Both pointers move on before the old object is deleted. Passing the owned connection itself
  // keeps it, while null releases it.
  pImpl->use(connection);
  // A connection that connect made has no other user: release it.
  if (pImpl->owned_ && pImpl->owned_.get() != connection) pImpl->owned_.reset();
}

Connection* DifferentialDrive::connection() { return pImpl->connection_; }

void DifferentialDrive::followLine(const Position<long>& line, const Coordinate* frame) {
  const Position<long> target = frame ? frame->convertFrom(line, this) : line;
  // Only the low 16 bits of the direction matter to the controller.
  const auto angle = static_cast<std::uint16_t>(radian_to_count(target.angle.toRad()));
  pImpl->packet_.followLine(wrap32(target.x), wrap32(target.y), angle);
}

void DifferentialDrive::reserved1() {}

void DifferentialDrive::followCircle(const Point<long>& center, long radius, const Coordinate* frame) {
  // The angle is only filler for convertFrom; the radius is the same in either frame.
  Position<long> target(center.x, center.y, rad(0.0));
  if (frame) target = frame->convertFrom(target, this);
  pImpl->packet_.followCircle(wrap32(target.x), wrap32(target.y), wrap32(radius));
}

void DifferentialDrive::reserved2() {}

void DifferentialDrive::spin(const Angle& velocity) { pImpl->packet_.spin(radian_to_count(velocity.toRad())); }

void DifferentialDrive::rotate(const Angle& angle, const Coordinate* frame) {
  Position<long> target(0, 0, angle);
  if (frame) target = frame->convertFrom(target, this);
  pImpl->packet_.rotate(radian_to_count(target.angle.toRad()));
}

void DifferentialDrive::stop() { pImpl->packet_.stop(); }

Position<long> DifferentialDrive::position(Coordinate* frame) const {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t heading = 0;
  // A failure returns before the frame conversion, so the caller gets plain zeros and must look at
  // isConnected to tell them from a real pose at the origin.
  if (!pImpl->packet_.position(x, y, heading)) {
    pImpl->error_ = no_response;
    pImpl->disconnect();
    return Position<long>();
  }
  const Position<long> pose(x, y, rad(count_to_radian(heading)));
  return frame ? frame->convertFrom(pose, this) : pose;
}

int DifferentialDrive::reserved3() const { return 0; }

Angle DifferentialDrive::reserved4() const { return Angle(); }

void DifferentialDrive::reserved5() {}

void DifferentialDrive::reserved6() {}

void DifferentialDrive::reserved7() {}

void DifferentialDrive::reserved8() {}

void DifferentialDrive::reserved9() {}

int DifferentialDrive::reserved10() const { return 0; }

bool DifferentialDrive::setWheelVelocity(unsigned wheel, long velocity) {
  return pImpl->packet_.setWheelVelocity(wheel, wrap32(velocity));
}

void DifferentialDrive::reserved11() {}

void DifferentialDrive::reserved12() {}

void DifferentialDrive::reserved13() {}

std::string DifferentialDrive::reservedText() const { return "Not implemented."; }

}  // namespace tarn
