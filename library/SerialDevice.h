#ifndef TARN_SERIAL_DEVICE_H
#define TARN_SERIAL_DEVICE_H

#include <memory>

#include "Connection.h"

namespace tarn {

// A serial port, opened for exclusive use in raw 8N1 mode. A device name that
// begins with "/" is a path; any other name is looked up under "/dev/".
// Anything that is not a terminal is refused, so that a mistyped name never
// receives protocol bytes.
//
// Failures after the open report the text that connect recorded last (the
// detail text), not a text of their own.
class SerialDevice : public Connection {
 public:
  SerialDevice();
  ~SerialDevice() override;

  const char* what() override;
  // Succeeds once the port is open, also when it refuses the rate: the rate
  // then stays unset and the detail text says so. Leaves baudrate alone.
  bool connect(const char* device, long baudrate) override;
  void disconnect() override;
  // Only the standard rates exist; any other, 0 included, is refused, which
  // purges the port and makes baudrate 0.
  bool setBaudrate(long baudrate) override;
  long baudrate() override;
  bool isConnected() override;
  // Waits for the port to take every byte, without limit.
  int send(const char* data, int size) override;
  // Takes given-back bytes first; the port is read only for the rest. Each
  // wait for the port may use the whole time-out.
  int receive(char* data, int size, int timeout) override;
  // The given-back bytes only; input waiting in the port is not counted.
  int size() override;
  // Discards unread input and unsent output.
  void flush() override;
  // Discards as flush does, then empties the given-back bytes.
  void clear() override;
  void ungetc(int ch) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif
