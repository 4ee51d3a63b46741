#ifndef TARN_DIFFERENTIAL_DRIVE_H
#define TARN_DIFFERENTIAL_DRIVE_H

#include <cstdint>
#include <memory>
#include <string>

#include "Coordinate.h"
#include "Running.h"

namespace tarn {

// Radians to the controller's 65536ths of a turn, truncated toward zero and
// wrapped to 32 bits; NaN and infinities give 0.
std::int32_t radian_to_count(double radians);

// A 16-bit controller heading (65536 per turn) to radians in [0, 2 pi).
double count_to_radian(std::uint16_t heading);

// A two-wheeled robot whose drive controller takes "run" register packets:
// every motion command is one write packet, a pose read one read packet.
// Motion commands report nothing; a failed connect or pose read leaves its
// message in what(). Commands before any connection is set send nothing.
class DifferentialDrive : public Coordinate, public Running {
 public:
  DifferentialDrive();
  // Deletes the connection only when connect made it; sends nothing.
  ~DifferentialDrive() override;

  const char* what() const override;
  // Opens the connection (a serial port of its own when none was set) and
  // accepts the controller only with version 0.0.x; then sends a stop.
  bool connect(const char* device, long baudrate) override;
  void disconnect() override;
  bool isConnected() const override;
  // The drive uses the given connection from now on without owning it.
  void setConnection(Connection* connection) override;
  Connection* connection() override;

  void followLine(const Position<long>& line, const Coordinate* frame = nullptr) override;
  void reserved1() override;
  void followCircle(const Point<long>& center, long radius, const Coordinate* frame = nullptr) override;
  void reserved2() override;
  void spin(const Angle& velocity) override;
  void rotate(const Angle& angle, const Coordinate* frame = nullptr) override;
  void stop() override;
  // Without a reply: (0, 0, 0), "no response from controller." and the
  // connection closed.
  Position<long> position(Coordinate* frame = nullptr) const override;

  int reserved3() const override;
  Angle reserved4() const override;
  void reserved5() override;
  void reserved6() override;
  void reserved7() override;
  void reserved8() override;
  void reserved9() override;
  int reserved10() const override;

  // wheel 0 or 1, velocity in mm/s; any other wheel gives false and no packet.
  bool setWheelVelocity(unsigned wheel, long velocity);

  void reserved11();
  void reserved12();
  void reserved13();
  std::string reservedText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
