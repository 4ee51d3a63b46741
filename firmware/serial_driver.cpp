#include "serial_driver.h"

#include <memory>

#include "Connection.h"
#include "TcpipListener.h"

namespace tarn {

namespace {

struct SerialPort {
  TcpipListener listener_;
  std::unique_ptr<Connection> client_;
};

// Never destroyed: the listener and the client are Qt objects, which must
// not outlive the application object, and the process closes their
// descriptors when it ends.
SerialPort& port() {
  static SerialPort* p = new SerialPort;
  return *p;
}

}  // namespace

TcpipListener& serial_listener() { return port().listener_; }

bool serial_open(int port) { return serial_listener().listen(port); }

int serial_receive(char* buffer, int count) {
  SerialPort& p = port();
  if (!p.client_) {
    // No wait: this runs under the engine lock every simulated millisecond,
    // and a wait would tie simulated time to real time until a client came.
    p.client_ = p.listener_.accept(0);
    if (!p.client_) {
      return 0;
    }
  }
  // Whatever the client sent before it closed still comes, packet by packet:
  // a stop sent just before the close must reach the map. Only once that is
  // used up does the receive fail, and the client goes.
  const int n = p.client_->receive(buffer, count, 0);
  if (n < 0) {
    p.client_.reset();
    return -1;
  }
  return n;
}

void serial_send(const char* buffer, int count) {
  SerialPort& p = port();
  // Also after the peer's close: one that has only stopped sending still
  // reads its replies. The send never waits for the peer.
  if (p.client_) {
    p.client_->send(buffer, count);
  }
}

bool serial_has_client() { return static_cast<bool>(port().client_); }

void drop_serial_client_for_test() { port().client_.reset(); }

}  // namespace tarn
