#ifndef TARN_LIBRARY_SENSORPARAMETER_H
#define TARN_LIBRARY_SENSORPARAMETER_H

#include <string>

namespace tarn {

// The parameter set of one SCIP sensor, as its "PP" reply gives it.
struct SensorParameter {
  std::string model;      // MODL: model and maker
  long distance_min = 0;  // DMIN: shortest distance measured, mm
  long distance_max = 0;  // DMAX: longest distance measured, mm
  int area_total = 0;     // ARES: steps per full turn
  int area_min = 0;       // AMIN: first step measured
  int area_max = 0;       // AMAX: last step measured
  int area_front = 0;     // AFRT: step that points straight ahead
  int scan_rpm = 600;     // SCAN: revolutions per minute
};

}  // namespace tarn

#endif  // TARN_LIBRARY_SENSORPARAMETER_H
