#ifndef TARN_LIBRARY_RECT_H
#define TARN_LIBRARY_RECT_H

namespace tarn {

// An axis-aligned rectangle. Nothing in the system computes with it; it
// exists for scripts ("Rect" and "fRect").
template <typename T>
class Rect {
 public:
  Rect(T xValue, T yValue, T wValue, T hValue) : x(xValue), y(yValue), w(wValue), h(hValue) {}

  T x;
  T y;
  T w;
  T h;
};

}  // namespace tarn

#endif  // TARN_LIBRARY_RECT_H
