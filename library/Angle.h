#ifndef TARN_LIBRARY_ANGLE_H
#define TARN_LIBRARY_ANGLE_H

#include <limits>

namespace tarn {

class Angle;
constexpr Angle rad(double radians);

// A plane angle held in radians. Never normalised: values past one turn stay
// as they are and sums simply add. On purpose there are no comparisons, no
// unary minus and no division; scripts get angles only from
// rad, deg and Position::angle.
class Angle {
 public:
  constexpr Angle() = default;

  constexpr Angle& operator+=(Angle const& other) {
    radians_ += other.radians_;
    return *this;
  }
  constexpr Angle& operator-=(Angle const& other) {
    radians_ -= other.radians_;
    return *this;
  }
  constexpr Angle& operator*=(double factor) {
    radians_ *= factor;
    return *this;
  }
  constexpr Angle operator+(Angle const& other) const { return Angle(radians_ + other.radians_); }
  constexpr Angle operator-(Angle const& other) const { return Angle(radians_ - other.radians_); }
  constexpr Angle operator*(double factor) const { return Angle(radians_ * factor); }

  // Whole degrees, truncated toward zero: an angle made by deg(30) reads back
  // as 29, since (30 * pi) / 180 * 180 / pi falls just short of 30.
  constexpr int toDeg() const {
    double const degrees = (180.0 * radians_) / kPi;
    // Outside int's range (or NaN) the cast would be undefined: saturate.
    if (degrees != degrees) return 0;
    if (degrees >= 2147483648.0) return std::numeric_limits<int>::max();
    if (degrees <= -2147483649.0) return std::numeric_limits<int>::min();
    return static_cast<int>(degrees);
  }
  constexpr double toRad() const { return radians_; }

  static constexpr double kPi = 3.141592653589793;

 private:
  constexpr explicit Angle(double radians) : radians_(radians) {}
  friend constexpr Angle rad(double radians);

  double radians_ = 0.0;
};

constexpr Angle operator*(double factor, Angle const& angle) { return angle * factor; }

constexpr Angle rad(double radians) { return Angle(radians); }

// Multiplies first and divides second, as the degree conversions are defined.
constexpr Angle deg(int degrees) { return rad((static_cast<double>(degrees) * Angle::kPi) / 180.0); }

}  // namespace tarn

#endif  // TARN_LIBRARY_ANGLE_H
