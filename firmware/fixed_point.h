#ifndef TARN_FIRMWARE_FIXED_POINT_H
#define TARN_FIRMWARE_FIXED_POINT_H

namespace tarn {

// The controller's fixed-point routines. Angles are 65536 per turn.

// Q15 sine and cosine of the angle's low 16 bits: -32768..32768.
int isin(int angle);
int icos(int angle);

// The angle of (x, y), 0..65536 (65536 stands for 0), within 33 units.
int iatan2(int y, int x);

// Square root of n read as an unsigned 32-bit value, by a series: 0..65535,
// coarse for small n (isqrt(3) is 1).
int isqrt(int n);

// a - b wrapped to -32768..32767.
int angle_diff(int a, int b);

}  // namespace tarn

#endif  // TARN_FIRMWARE_FIXED_POINT_H
