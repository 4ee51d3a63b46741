#ifndef TARN_SIMULATOR_M_DIFFERENTIAL_DRIVE_H
#define TARN_SIMULATOR_M_DIFFERENTIAL_DRIVE_H

#include <memory>
#include <string>

#include "Coordinate.h"
#include "Running.h"

namespace tarn {

// The drive that scripts use: a DifferentialDrive that reaches the real
// controller over its serial port, or in a simulation run the simulated
// controller of that name over TCP, or nothing in a playback run. The run
// mode is read once, at construction. Frames given to the motion commands
// are taken relative to the wrapped drive's own frame.
class mDifferentialDrive : public Coordinate, public Running {
 public:
  mDifferentialDrive();
  ~mDifferentialDrive() override;

  const char* what() const override;
  // By run mode: the real device at that baud rate; the simulated device of
  // that name (the baud rate unused); or false with nothing touched.
  bool connect(const char* device, long baudrate) override;
  void disconnect() override;
  bool isConnected() const override;
  void setConnection(Connection* connection) override;
  Connection* connection() override;

  void followLine(const Position<long>& line, const Coordinate* frame = nullptr) override;
  void reserved1() override;
  void followCircle(const Point<long>& center, long radius, const Coordinate* frame = nullptr) override;
  void reserved2() override;
  void spin(const Angle& velocity) override;
  void rotate(const Angle& angle, const Coordinate* frame = nullptr) override;
  void stop() override;
  Position<long> position(Coordinate* frame = nullptr) const override;

  int reserved3() const override;
  Angle reserved4() const override;
  void reserved5() override;
  void reserved6() override;
  void reserved7() override;
  void reserved8() override;
  void reserved9() override;
  int reserved10() const override;

  bool setWheelVelocity(unsigned wheel, long velocity);
  std::string reservedText() const;

  // Placeholders; they do nothing.
  void reserved11();
  void reserved12();
  void reserved13();
  void reserved14();
  void reserved15();
  void reserved16();
  void reserved17();

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_M_DIFFERENTIAL_DRIVE_H
