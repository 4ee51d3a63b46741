#ifndef TARN_RUNNING_H
#define TARN_RUNNING_H

#include "Angle.h"
#include "Point.h"
#include "Position.h"

namespace tarn {

class Connection;
class Coordinate;

// The motion interface of a mobile robot. Positions and radii are millimetres,
// angles radians; an optional frame says which frame a pose is expressed in.
// The reserved operations hold their places in the table of virtual functions
// and do nothing.
class Running {
 public:
  virtual ~Running() = default;

  // Text of the last failure.
  virtual const char* what() const = 0;
  virtual bool connect(const char* device, long baudrate) = 0;
  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  virtual void setConnection(Connection* connection) = 0;
  virtual Connection* connection() = 0;

  virtual void followLine(const Position<long>& line, const Coordinate* frame = nullptr) = 0;
  virtual void reserved1() = 0;
  virtual void followCircle(const Point<long>& center, long radius, const Coordinate* frame = nullptr) = 0;
  virtual void reserved2() = 0;
  // velocity in radians per second.
  virtual void spin(const Angle& velocity) = 0;
  // Turns to the heading angle.
  virtual void rotate(const Angle& angle, const Coordinate* frame = nullptr) = 0;
  virtual void stop() = 0;
  virtual Position<long> position(Coordinate* frame = nullptr) const = 0;

  virtual int reserved3() const = 0;
  virtual Angle reserved4() const = 0;
  virtual void reserved5() = 0;
  virtual void reserved6() = 0;
  virtual void reserved7() = 0;
  virtual void reserved8() = 0;
  virtual void reserved9() = 0;
  virtual int reserved10() const = 0;
};

}  // namespace tarn

#endif
