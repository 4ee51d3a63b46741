#ifndef TARN_TCPIP_SOCKET_H
#define TARN_TCPIP_SOCKET_H

#include <cstdint>
#include <memory>

#include "Connection.h"

namespace tarn {

class TcpipListener;

// A TCP socket: connect takes the host name and the port (in place of the
// baud rate). It works without an event loop, from any one thread at a time,
// also one that did not make it. A socket whose peer has closed reports
// isConnected false, and its receive gives a negative result once the unread
// input is used up.
//
// The sockets that a listener hands out serve the simulated devices, whose
// calls run under the engine lock: none of their calls waits for the peer
// unless given a time-out. A send goes into a bounded queue that every call
// writes out as far as the peer takes it; a send that finds the queue full
// (the peer stopped reading) takes nothing and gives 0, the reply is lost and
// the connection stays. Replies still go out after the peer has only stopped
// sending.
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
  // A client socket hands the bytes to the system at once, waiting up to
  // 3000 ms while its send buffer is full; an accepted one queues them (see
  // above).
  int send(const char* data, int size) override;
  // A time-out of 0 gives what has already arrived without waiting.
  int receive(char* data, int size, int timeout) override;
  // Bytes that can be read without waiting.
  int size() override;
  void flush() override;
  // Drops what has already arrived.
  void clear() override;
  void ungetc(int ch) override;

  // From any thread, also while another is inside connect, send or receive:
  // that call returns at once as a failure, and so does every later call
  // until the next connect. what() then says "interrupted.".
  void interrupt();

 private:
  friend class TcpipListener;
  struct Impl;
  explicit TcpipSocket(std::unique_ptr<Impl> impl);
  // Takes over a descriptor that a listener accepted: connected, and owned by
  // the result alone.
  static std::unique_ptr<TcpipSocket> adopt(std::intptr_t descriptor);

  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
