#ifndef TARN_TCPIP_SOCKET_H
#define TARN_TCPIP_SOCKET_H

#include <cstdint>
#include <memory>

#include "Connection.h"

namespace tarn {

class TcpipListener;

// A TCP client socket: connect takes the host name and the port (in place of
// the baud rate). It works without an event loop, from any one thread at a
// time, also one that did not make it. Failures and what() are the network
// layer's; a socket whose peer has closed reports isConnected false, and its
// receive gives a negative result once the unread input is used up.
class TcpipSocket : public Connection {
 public:
  // Unconnected; may connect again after disconnect.
  TcpipSocket();
  // Closes the socket.
  ~TcpipSocket() override;

  const char* what() override;
  // Gives up after 3000 ms. A socket that is still connected is reset first.
  bool connect(const char* device, long baudrate) override;
  void disconnect() override;
  // Only stored, for baudrate to read back; nothing is sent.
  bool setBaudrate(long baudrate) override;
  long baudrate() override;
  bool isConnected() override;
  // The bytes leave at once: the call returns once they are handed to the
  // system, waiting up to 3000 ms while its send buffer is full.
  int send(const char* data, int size) override;
  // A time-out of 0 gives what has already arrived without waiting.
  int receive(char* data, int size, int timeout) override;
  // Bytes that can be read without waiting.
  int size() override;
  void flush() override;
  // Drops what has already arrived.
  void clear() override;
  void ungetc(int ch) override;

 private:
  friend class TcpipListener;
  struct Impl;
  explicit TcpipSocket(std::unique_ptr<Impl> impl);
  // Takes over a descriptor that a listener accepted: connected, and owned by
  // the result alone. Null (and the descriptor closed) when the network layer
  // cannot use it.
  static std::unique_ptr<TcpipSocket> adopt(std::intptr_t descriptor);

  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
