#ifndef TARN_LIBRARY_SCIPCLIENT_H
#define TARN_LIBRARY_SCIPCLIENT_H

#include <memory>
#include <vector>

#include "SensorParameter.h"

namespace tarn {

class Connection;

// The SCIP 2.0 client of a URG-family range finder: handshake and bit rate,
// laser on and off, parameter load, capture requests and scan replies, all
// over a Connection that the caller owns.
//
// Threads: one thread at a time uses a client and its connection.
class ScipClient {
 public:
  ScipClient();
  ~ScipClient();  // leaves the connection alone

  ScipClient(const ScipClient&) = delete;
  ScipClient& operator=(const ScipClient&) = delete;

  // Not owned.
  void setConnection(Connection* connection);
  Connection* connection();

  // Text of the last failure.
  const char* what() const;

  // Writes a request; an MD, ME or MS request records that the laser is on
  // and a capture runs. Returns the connection's send result (0 without one).
  int send(const char* data, int size);

  // Opens the connection, finds the sensor's bit rate and switches it to the
  // requested one.
  bool connect(const char* device, long baudrate);

  // Each does nothing when the laser is known to be in that state already.
  void laserOn();
  void laserOff();

  // Fills parameter from a "PP" reply; leaves it alone on failure.
  bool loadParameter(SensorParameter& parameter);

  // Reads one scan reply: one entry per step from step 0 (steps below the
  // first requested one hold 0). timestamp may be null.
  bool receiveCaptureData(std::vector<long>& data, long* timestamp);

  // Whether check is the check character of the count bytes; a failing
  // verbose check is written to the log.
  static bool checkSum(const char* data, int count, char check, bool verbose);

  // The value of count characters of 6 bits each, most significant first.
  static int decode(const char* data, int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_LIBRARY_SCIPCLIENT_H
