#ifndef TARN_SIMULATOR_SCIP_SERVICE_H
#define TARN_SIMULATOR_SCIP_SERVICE_H

#include <memory>
#include <string>
#include <vector>

#include "SensorParameter.h"

namespace tarn {

// The SCIP 2.0 side of the simulated range finder, apart from its timing and
// its sockets: received bytes and the sensor's state in, reply bytes out.
// Answers QT, BM, PP and SS at once; a GD line becomes a pending scan whose
// reply scanReply writes once the ranges are measured. Every reply line ends
// with the character that ended the command line (CR or LF), and every reply
// with an empty line.
class ScipService {
 public:
  // Longest run of bytes kept without a line end.
  static constexpr int kBufferSize = 127;

  ScipService();
  ~ScipService();
  ScipService(const ScipService&) = delete;
  ScipService& operator=(const ScipService&) = delete;

  // What PP reports (the model text with its "MODL:" prefix) and the status
  // that answers every SS.
  void setParameter(const SensorParameter& parameter, int ssStatus);
  const SensorParameter& parameter() const;

  bool laserOff() const;

  // Room left in the receive buffer: at most this many bytes may be fed.
  int room() const;
  // Appends received bytes, takes at most one command line from the buffer
  // and returns its reply (empty for a GD line, an unknown or a faulty
  // command, or when no complete line is buffered). A buffer that fills up
  // without a line end is dropped, so that the next command gets through.
  std::string receive(const char* data, int size);
  // The same in two halves, for a caller that paces the commands: append
  // stores received bytes (at most room()), takeCommand takes what begins the
  // buffer. Line ends alone there are dropped together (LineEnds); otherwise
  // one command line is taken and answered into reply (Command; the reply is
  // empty for GD and unknown lines), or no complete line is buffered
  // (Nothing: a full buffer without a line end is dropped, as by receive).
  enum class Taken { Nothing, LineEnds, Command };
  void append(const char* data, int size);
  Taken takeCommand(std::string& reply);
  // Forgets the buffered bytes (a client has gone).
  void clear();

  // A GD line waits for its scan.
  bool scanPending() const;
  int firstStep() const;
  int lastStep() const;
  // The GD reply: echo, status, time stamp (low 24 bits) and the ranges
  // (low 18 bits each) in lines of 64 characters. Ends the pending scan.
  std::string scanReply(int timestamp, const std::vector<long>& ranges);

 private:
  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_SIMULATOR_SCIP_SERVICE_H
