#ifndef TARN_LIBRARY_POINT_H
#define TARN_LIBRARY_POINT_H

namespace tarn {

// A point in the plane: Point<long> in millimetres (the centre of the drive's
// circle motion), Point<double> for scripts ("fPoint").
template <typename T>
class Point {
 public:
  Point(T xValue, T yValue) : x(xValue), y(yValue) {}

  T x;
  T y;
};

}  // namespace tarn

#endif  // TARN_LIBRARY_POINT_H
