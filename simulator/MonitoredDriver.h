#ifndef TARN_SIMULATOR_MONITORED_DRIVER_H
#define TARN_SIMULATOR_MONITORED_DRIVER_H

#include <memory>

#include "DeviceManager.h"
#include "MonitorModeHolder.h"
#include "TcpipSocket.h"

namespace tarn {

// The state that a monitored device class keeps around its driver: the run
// mode seen at construction and, in a simulation, the socket through which
// the driver reaches the simulated device.
template <class Driver>
struct MonitoredDriver {
  Driver driver_;
  int mode_ = MonitorModeHolder::object()->mode();
  // Declared last so that it goes first: the driver never owns it.
  std::unique_ptr<TcpipSocket> socket_;

  MonitoredDriver() {
    if (mode_ == Simulation) {
      socket_.reset(new TcpipSocket);
      driver_.setConnection(socket_.get());
    }
  }

  // Real devices in no mode and in recording, the simulated one by its name
  // in a simulation, nothing in playback.
  bool connect(const char* device, long baudrate) {
    switch (mode_) {
      case Unspecified:
      case Recording:
        return driver_.connect(device, baudrate);
      case Simulation: {
        // Only here: the device manager's handle builds the physics world,
        // which a plain run has no use for. The socket takes the host name
        // and the port in place of the rate.
        const int port = device ? DeviceManager().port(device) : 0;
        return driver_.connect("localhost", port);
      }
      default:
        return false;
    }
  }
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_MONITORED_DRIVER_H
