#ifndef TARN_SIMULATOR_MONITORED_DRIVER_H
#define TARN_SIMULATOR_MONITORED_DRIVER_H

#include <memory>
#include <string>

#include "DeviceManager.h"
#include "MonitorModeHolder.h"
#include "OdeModel.h"
#include "SimulationEngine.h"
#include "TcpipSocket.h"

namespace tarn {

// The sockets through which the monitored device classes reach simulated
// devices, so that the close can cut off an exchange in flight at once: the
// physics thread that would answer it has stopped.
void add_exchange_socket(TcpipSocket* socket);
void remove_exchange_socket(TcpipSocket* socket);
// Safe from any thread: every exchange in flight, and every later one on
// these sockets until they connect again, fails at once.
void interrupt_device_exchanges();

// The state that a monitored device class keeps around its driver: the run
// mode seen at construction and, in a simulation, the socket through which
// the driver reaches the simulated device.
template <class Driver>
struct MonitoredDriver {
  Driver driver_;
  int mode_ = MonitorModeHolder::object()->mode();
  // Set by a connect that found no simulated device of the name.
  std::string error_;
  // Declared last so that it goes first: the driver never owns it.
  std::unique_ptr<TcpipSocket> socket_;

  MonitoredDriver() {
    if (mode_ == Simulation) {
      socket_.reset(new TcpipSocket);
      driver_.setConnection(socket_.get());
      add_exchange_socket(socket_.get());
    }
  }
  ~MonitoredDriver() {
    if (socket_) remove_exchange_socket(socket_.get());
  }
  MonitoredDriver(const MonitoredDriver&) = delete;
  MonitoredDriver& operator=(const MonitoredDriver&) = delete;

  // Real devices in no mode and in recording, the simulated one by its name
  // in a simulation, nothing in playback.
  bool connect(const char* device, long baudrate) {
    error_.clear();
    switch (mode_) {
      case Unspecified:
      case Recording:
        return driver_.connect(device, baudrate);
      case Simulation: {
        // Only here: the device manager's handle builds the physics world,
        // which a plain run has no use for. The socket takes the host name
        // and the port in place of the rate.
        const int port = simulatedPort(device);
        if (port == 0) {
          driver_.disconnect();
          return false;
        }
        return driver_.connect("localhost", port);
      }
      default:
        return false;
    }
  }

  // In a simulation that is being stopped every exchange is cut off, and the
  // driver's own text would only say how.
  const char* what() const {
    if (mode_ == Simulation && SimulationEngine::stopRequested()) return "the simulation was stopped.";
    if (!error_.empty()) return error_.c_str();
    return driver_.what();
  }

 private:
  // The port recorded under the name, or 0 with error_ naming the name asked
  // for and those the settings script made. The tables are the script's and
  // the physics thread's: read under the engine lock.
  int simulatedPort(const char* device) {
    ModelLock lock;
    DeviceManager manager;
    const int port = device ? manager.port(device) : 0;
    if (port != 0) return port;
    error_ = std::string("no simulated device named \"") + (device ? device : "") + "\"; ";
    const std::vector<std::string> names = manager.portNames();
    if (names.empty()) {
      error_ += "the settings script made none.";
    } else {
      error_ += "the settings script made";
      for (size_t i = 0; i < names.size(); ++i) error_ += (i ? ", \"" : " \"") + names[i] + "\"";
      error_ += ".";
    }
    return 0;
  }
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_MONITORED_DRIVER_H
