#ifndef TARN_TCPIP_LISTENER_H
#define TARN_TCPIP_LISTENER_H

#include <memory>

namespace tarn {

class Connection;

// The server side of the simulated devices: listens on every loopback address
// the machine has, 127.0.0.1 and, where IPv6 is up, ::1 (the clients connect
// to "localhost", which may resolve to either), and nowhere else (a device
// port open to the network would let any host drive the robot). It may be made
// in one thread and used, with the connections it hands out, in another;
// nothing needs an event loop.
class TcpipListener {
 public:
  TcpipListener();
  // Stops listening; connections already handed out stay usable.
  ~TcpipListener();
  TcpipListener(const TcpipListener&) = delete;
  TcpipListener& operator=(const TcpipListener&) = delete;

  // The port is taken as 16-bit unsigned. False when the port cannot be bound
  // on one of the loopback addresses (another program holds it on 127.0.0.1
  // or on ::1), and when already listening (a second port is refused).
  bool listen(int port);
  // The next client: one that is already waiting is taken at once, else the
  // call waits up to timeout ms. Null when nobody came. The caller is the only
  // owner of the result.
  std::unique_ptr<Connection> accept(int timeout);
  // Stops listening and drops clients that were not yet accepted.
  void close();
  const char* what() const;
  const char* name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
