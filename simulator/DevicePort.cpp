#include "DevicePort.h"

#include <stdexcept>
#include <string>

#include "DeviceManager.h"
#include "TcpipListener.h"
#include "log.h"

namespace tarn {

namespace {

constexpr int kPortTries = 10;
constexpr int kHighestPort = 65535;

}  // namespace

int assign_device_port(TcpipListener& listener, const char* name, const char* failMessage) {
  DeviceManager manager;
  for (int i = 0; i < kPortTries; ++i) {
    const int port = manager.nextPort();
    // The listener takes the port as 16 bits: past the top it would wrap onto
    // a low port, so such a number is a failed try like a busy port.
    if (port > 0 && port <= kHighestPort && listener.listen(port)) {
      manager.setPort(name, port);
      return port;
    }
  }
  const std::string message = failMessage ? failMessage : "";
  write_log("%s", message.c_str());
  const bool endsInLineFeed = !message.empty() && message.back() == '\n';
  throw std::runtime_error(endsInLineFeed ? message.substr(0, message.size() - 1) : message);
}

}  // namespace tarn
