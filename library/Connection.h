#ifndef TARN_CONNECTION_H
#define TARN_CONNECTION_H

namespace tarn {

// A byte stream to a device: a serial port, or a TCP socket where the device
// name is the host and the baud rate is the port. Every call blocks the
// calling thread; waits are bounded by time-outs in milliseconds. A connection
// is used by one thread at a time, not necessarily the one that made it.
//
// The queries are not const: the TCP socket has to look at its descriptor to
// see what has arrived, and it keeps the text that what() returns.
class Connection {
 public:
  Connection() = default;
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The last failure; the text stays valid until the next call of what or
  // until the connection is destroyed.
  virtual const char* what() = 0;
  virtual bool connect(const char* device, long baudrate) = 0;
  virtual void disconnect() = 0;
  virtual bool setBaudrate(long baudrate) = 0;
  virtual long baudrate() = 0;
  virtual bool isConnected() = 0;
  // Bytes written; negative on failure.
  virtual int send(const char* data, int size) = 0;
  // Bytes stored, possibly fewer than size and 0 when none came within
  // timeout; negative on failure. A size of 0 or below reads nothing.
  virtual int receive(char* data, int size, int timeout) = 0;
  virtual int size() = 0;
  virtual void flush() = 0;
  virtual void clear() = 0;
  // The byte (taken as char) is the next one read.
  virtual void ungetc(int ch) = 0;
};

}  // namespace tarn

#endif
