#ifndef TARN_TESTS_DEVICE_PORT_RANGE_H
#define TARN_TESTS_DEVICE_PORT_RANGE_H

#include <unistd.h>

#include "DeviceManager.h"

namespace tarn {

// The port tests expect the ports from 9608 on to be free: every other test
// moves the device manager's counter into a range spread by process id
// before it makes a device, so that tests run side by side rarely meet.
inline void leave_the_asserted_ports() {
  DeviceManager manager;
  const int from = 12000 + static_cast<int>(getpid() % 2000) * 20;
  for (int next = manager.nextPort(); next < from - 1;) {
    next = manager.nextPort();
  }
}

}  // namespace tarn

#endif  // TARN_TESTS_DEVICE_PORT_RANGE_H
