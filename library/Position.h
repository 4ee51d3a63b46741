#ifndef TARN_LIBRARY_POSITION_H
#define TARN_LIBRARY_POSITION_H

#include <cmath>
#include <type_traits>

#include "Angle.h"

namespace tarn {

// A pose in the plane. Position<long> is in millimetres (devices, drivers,
// models, scripts; meant to hold signed 32-bit values); Position<float> is in
// metres and serves only the robot body's wheel placement.
template <typename T>
class Position {
  static_assert(std::is_arithmetic<T>::value, "Position needs a numeric coordinate type");

 public:
  Position() : x(0), y(0) {}
  Position(T xValue, T yValue, Angle const& angleValue) : x(xValue), y(yValue), angle(angleValue) {}

  int deg() const { return angle.toDeg(); }
  double rad() const { return angle.toRad(); }

  T x;
  T y;
  Angle angle;
};

// Rotates the pose about the origin of its own coordinates. The products and
// sums are formed in double and only the results are narrowed to float; the
// angles add without normalisation.
inline Position<float> rotate_position(Position<float> const& position, Angle const& angle) {
  double const t = angle.toRad();
  double const c = std::cos(t);
  double const s = std::sin(t);
  double const x = position.x;
  double const y = position.y;
  return Position<float>(static_cast<float>(c * x - s * y), static_cast<float>(s * x + c * y),
                         position.angle + angle);
}

}  // namespace tarn

#endif  // TARN_LIBRARY_POSITION_H
