#include "ScipClient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Connection.h"
#include "ConnectionUtils.h"
#include "ScipEncoding.h"
#include "log.h"
#include "system_delay.h"
#include "ticks.h"

namespace tarn {
namespace {

// Lines of up to 81 characters and their terminating zero.
constexpr int kLineBuffer = 82;

// Waits per character, in ms.
constexpr int kEchoWait = 1000;
constexpr int kReplyWait = 100;
constexpr int kScanFirstWait = 1000;
constexpr int kScanWait = 100;
constexpr int kSkipWait = 100;

// Status values of an exchange: the code the sensor sent (its two characters
// read as hexadecimal) or one of the local outcomes.
enum Status : int {
  kNoReply = -1,    // no echo, no status line, or a status line of another length
  kMismatch = -2,   // the echo differs from the command
  kShortSend = -3,  // the command did not go out whole
  kBadCheck = -4,   // wrong check character on the status line
  kScip11 = -14,    // a lone "E": the sensor speaks SCIP 1.1
  kOk = 0x00,
  kTimeAdjust = 0x0E,  // the sensor is in its time-adjust mode
};

// The commands that the client exchanges itself, each with the status codes
// that count as accepted.
enum class Command { QT, BM, PP, Scip20, TM2, SS };

struct CommandEntry {
  Command command;
  const char* line;  // with its line feed; a printf format for SS
  int accepted[3];
  int accepted_count;
};

constexpr CommandEntry kCommands[] = {
    {Command::QT, "QT\n", {kOk}, 1},
    {Command::BM, "BM\n", {kOk}, 1},
    {Command::PP, "PP\n", {kOk}, 1},
    {Command::Scip20, "SCIP2.0\n", {kOk}, 1},
    {Command::TM2, "TM2\n", {kOk}, 1},
    // 03 and 04 still leave the sensor answering: the handshake goes on.
    {Command::SS, "SS%06ld\n", {kOk, 0x03, 0x04}, 3},
};

constexpr bool commands_in_order() {
  for (int i = 0; i < static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); ++i) {
    if (static_cast<int>(kCommands[i].command) != i) return false;
  }
  return true;
}
static_assert(commands_in_order(), "kCommands is indexed by Command");

const CommandEntry& entry_of(Command command) { return kCommands[static_cast<int>(command)]; }

// Requests that start a continuous capture.
constexpr const char* kCaptureRequests[] = {"MD", "ME", "MS"};

// The echoes that open a scan reply.
enum class ReplyType { None, G, M, ME };

struct EchoEntry {
  char name[3];
  int length;  // of the whole echo line
  int width;   // characters per value
  ReplyType type;
};

constexpr int kMaxWidth = 3;

constexpr EchoEntry kScanEchoes[] = {
    {"GD", 12, 3, ReplyType::G}, {"GS", 12, 2, ReplyType::G},  {"MD", 15, 3, ReplyType::M},
    {"MS", 15, 2, ReplyType::M}, {"ME", 15, 3, ReplyType::ME},
};

// Bit rates tried in the handshake, and those that SS may carry.
constexpr long kCandidateRates[] = {115200, 19200, 38400};
constexpr long kSettableRates[] = {19200, 38400, 57600, 115200};
constexpr long kDefaultRate = 115200;

// The numeric lines of a PP reply after MODL, taken by position.
struct ParameterLine {
  const char* name;
  void (*store)(SensorParameter&, long);
};

constexpr ParameterLine kParameterLines[] = {
    {"DMIN", [](SensorParameter& p, long v) { p.distance_min = v; }},
    {"DMAX", [](SensorParameter& p, long v) { p.distance_max = v; }},
    {"ARES", [](SensorParameter& p, long v) { p.area_total = static_cast<int>(v); }},
    {"AMIN", [](SensorParameter& p, long v) { p.area_min = static_cast<int>(v); }},
    {"AMAX", [](SensorParameter& p, long v) { p.area_max = static_cast<int>(v); }},
    {"AFRT", [](SensorParameter& p, long v) { p.area_front = static_cast<int>(v); }},
    {"SCAN", [](SensorParameter& p, long v) { p.scan_rpm = static_cast<int>(v); }},
};
constexpr int kParameterLineCount = 1 + sizeof(kParameterLines) / sizeof(kParameterLines[0]);
// Name and colon: a shorter line has no value to read.
constexpr int kParameterNameLength = 5;

enum LaserState { kLaserUnknown = 0, kLaserOn = 1, kLaserOff = 2 };

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leading hexadecimal digits of the two characters, as strtol would take them.
int hex_status(const char* s) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    const int digit = hex_digit(s[i]);
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  return value;
}

// A field of decimal digits only; false for anything else.
bool parse_digits(const char* s, int count, int& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool is_accepted(const CommandEntry& entry, int status) {
  for (int i = 0; i < entry.accepted_count; ++i) {
    if (entry.accepted[i] == status) return true;
  }
  return false;
}

// Input taken from the connection ahead of the line being read. Lines come
// out exactly as read_line gives them, each byte awaited up to the time-out,
// but the connection is asked once for everything that has arrived instead of
// once per byte: over a TCP socket a call costs far more than a byte.
// Whatever would drop the connection's input drops this too.
class ReadAhead {
 public:
  ReadAhead() : bytes_(kCapacity) {}

  void drop() { head_ = tail_ = 0; }

  int readLine(Connection& connection, char* buffer, int size, int timeout) {
    int filled = 0;
    bool failed = false;
    while (filled < size) {
      if (head_ == tail_ && !fill(connection, timeout)) {
        failed = true;
        break;
      }
      const char ch = bytes_[head_++];
      if (is_line_end(ch)) break;
      buffer[filled++] = ch;
    }
    // No room for the zero byte: the last byte begins the next line.
    if (filled == size) {
      --filled;
      --head_;
    }
    buffer[filled] = '\0';
    if (filled > 0) return filled;
    return failed ? -1 : 0;
  }

 private:
  static constexpr int kCapacity = 16384;

  bool fill(Connection& connection, int timeout) {
    drop();
    int n = connection.receive(bytes_.data(), kCapacity, 0);
    if (n <= 0) {
      n = connection.receive(bytes_.data(), 1, timeout);
      if (n <= 0) return false;
      const int more = connection.receive(bytes_.data() + 1, kCapacity - 1, 0);
      if (more > 0) n += more;
    }
    tail_ = n;
    return true;
  }

  std::vector<char> bytes_;
  int head_ = 0;
  int tail_ = 0;
};

}  // namespace

struct ScipClient::Impl {
  std::string error_ = "not connected.";
  Connection* connection_ = nullptr;
  int laser_ = kLaserUnknown;
  bool capturing_ = false;
  bool qt_sent_ = false;  // "QT\n" written and no other command since

  ReadAhead ahead_;

  int readLine(char* buffer, int wait) {
    return ahead_.readLine(*connection_, buffer, kLineBuffer, wait);
  }

  bool response(int& status, const char* command, const CommandEntry& entry,
                std::vector<std::string>* lines);
  bool response(int& status, Command command, std::vector<std::string>* lines = nullptr) {
    return response(status, entry_of(command).line, entry_of(command), lines);
  }
  bool findRate(long candidate, bool& found);
};

bool ScipClient::Impl::response(int& status, const char* command, const CommandEntry& entry,
                                std::vector<std::string>* lines) {
  status = kNoReply;
  if (!connection_) {
    error_ = "no connection.";
    return false;
  }
  const int length = static_cast<int>(std::strlen(command));
  const int sent = connection_->send(command, length);
  if (std::strcmp(command, entry_of(Command::QT).line) != 0) {
    qt_sent_ = false;
  }
  if (sent < length) {
    status = kShortSend;
    return false;
  }

  char buffer[kLineBuffer];
  int n = readLine(buffer, kEchoWait);
  if (n < 0) {
    error_ = std::string("response timeout: ") + std::string(command, length - 1);
    status = kNoReply;
    return false;
  }
  // A lone zero byte also counts as the echo.
  const bool echo_ok =
      (n == length - 1 && std::memcmp(buffer, command, n) == 0) || (n == 1 && buffer[0] == '\0');
  if (!echo_ok) {
    error_ = std::string("mismatch response: ") + buffer;
    status = kMismatch;
    return false;
  }

  n = readLine(buffer, kReplyWait);
  if (n < 0) {
    error_ = "response timeout.";
    status = kNoReply;
    return false;
  }
  if (n == 3) {
    if (!ScipClient::checkSum(buffer, 2, buffer[2], true)) {
      status = kBadCheck;
      return false;  // the rest of the reply stays unread
    }
    status = hex_status(buffer);
  } else if (n == 1) {
    const int digit = hex_digit(buffer[0]);
    status = digit < 0 ? 0 : -digit;
  }

  while ((n = readLine(buffer, kReplyWait)) > 0) {
    if (lines) lines->emplace_back(buffer, n);
  }
  return is_accepted(entry, status);
}

ScipClient::ScipClient() : pImpl(new Impl) {}

ScipClient::~ScipClient() = default;

void ScipClient::setConnection(Connection* connection) {
  pImpl->connection_ = connection;
  pImpl->ahead_.drop();
}

Connection* ScipClient::connection() { return pImpl->connection_; }

const char* ScipClient::what() const { return pImpl->error_.c_str(); }

int ScipClient::send(const char* data, int size) {
  if (size >= 2) {
    for (const char* request : kCaptureRequests) {
      if (std::strncmp(data, request, 2) == 0) {
        pImpl->laser_ = kLaserOn;
        pImpl->capturing_ = true;
        pImpl->qt_sent_ = false;
        break;
      }
    }
  }
  if (!pImpl->connection_) return 0;
  return pImpl->connection_->send(data, size);
}

// One handshake try at a candidate rate; found tells whether the sensor
// answered there. False ends the handshake at once.
bool ScipClient::Impl::findRate(long candidate, bool& found) {
  found = false;
  if (!connection_->setBaudrate(candidate)) {
    error_ = connection_->what();
    return false;
  }
  connection_->clear();
  ahead_.drop();

  int status = kNoReply;
  if (response(status, Command::QT)) {
    laser_ = kLaserOff;
    found = true;
    return true;
  }
  switch (status) {
    case kNoReply:
      error_ = "baudrate is not detected.";
      return true;
    case kMismatch:
      // The sensor answers at this rate, but something else was under way
      // (a capture, say): let it fall silent.
      connection_->clear();
      ahead_.drop();
      skip_input(*connection_, kSkipWait, kSkipWait);
      found = true;
      return true;
    case kScip11:
      if (!response(status, Command::Scip20)) {
        error_ = "SCIP1.1 protocol is not supported. Please update URG firmware.";
        return false;
      }
      found = true;
      return true;
    case kTimeAdjust:
      if (response(status, Command::TM2)) {
        laser_ = kLaserOff;
        found = true;
      }
      return true;
    default:
      return true;
  }
}

bool ScipClient::connect(const char* device, long baudrate) {
  Impl& d = *pImpl;
  if (!d.connection_) {
    d.error_ = "no connection.";
    return false;
  }
  if (!d.connection_->connect(device, baudrate)) {
    d.error_ = d.connection_->what();
    return false;
  }
  d.ahead_.drop();  // left over from an earlier session

  // A requested rate among the candidates is tried first.
  long candidates[3] = {kCandidateRates[0], kCandidateRates[1], kCandidateRates[2]};
  for (long& candidate : candidates) {
    if (&candidate != &candidates[0] && candidate == baudrate) {
      std::swap(candidate, candidates[0]);
    }
  }

  bool found = false;
  for (long candidate : candidates) {
    if (!d.findRate(candidate, found)) return false;
    if (found) break;
  }
  if (!found) return false;

  if (d.connection_->baudrate() == baudrate) return true;

  const int t0 = ticks();
  long target = kDefaultRate;
  for (long rate : kSettableRates) {
    if (rate == baudrate) target = rate;
  }
  const CommandEntry& ss = entry_of(Command::SS);
  char command[10];
  std::snprintf(command, sizeof(command), ss.line, target);
  int status = kNoReply;
  if (!d.response(status, command, ss, nullptr)) {
    d.error_ = "Baudrate change fail.";
    return false;
  }
  // The sensor changes its rate once its reply is out: the port follows a
  // third later than the exchange took, and 10 ms more.
  delay((ticks() - t0) * 4 / 3 + 10);
  if (!d.connection_->setBaudrate(target)) {
    d.error_ = d.connection_->what();
    return false;
  }
  return true;
}

void ScipClient::laserOn() {
  Impl& d = *pImpl;
  if (d.laser_ == kLaserOn) return;
  int status = kNoReply;
  if (d.response(status, Command::BM)) {
    d.laser_ = kLaserOn;
  } else {
    d.error_ = "BM fail.";
  }
}

void ScipClient::laserOff() {
  Impl& d = *pImpl;
  if (d.laser_ == kLaserOff || d.qt_sent_) return;
  if (d.capturing_) {
    // A capture streams scans: its reply to QT arrives among them, and the
    // scan reader picks it up.
    if (!d.connection_) return;
    const char* qt = entry_of(Command::QT).line;
    d.connection_->send(qt, static_cast<int>(std::strlen(qt)));
    d.qt_sent_ = true;
    return;
  }
  int status = kNoReply;
  if (d.response(status, Command::QT)) {
    d.laser_ = kLaserOff;
    d.qt_sent_ = true;
  }
}

bool ScipClient::loadParameter(SensorParameter& parameter) {
  Impl& d = *pImpl;
  std::vector<std::string> lines;
  int status = kNoReply;
  if (!d.response(status, Command::PP, &lines)) {
    d.error_ = "PP fail.";
    return false;
  }
  if (lines.size() != kParameterLineCount) {
    d.error_ = "Invalid PP response.";
    return false;
  }
  for (const std::string& line : lines) {
    const int n = static_cast<int>(line.size());
    if (n < kParameterNameLength) {
      d.error_ = "Invalid PP response.";
      return false;
    }
    // Sensors differ in whether the check character covers the ";".
    const char check = line[n - 1];
    if (!checkSum(line.data(), n - 2, check, false) && !checkSum(line.data(), n - 1, check, true)) {
      d.error_ = "PP checksum error.";
      return false;
    }
  }

  const std::string& model = lines[0];
  const size_t n = model.size();
  parameter.model =
      n > 7 ? model.substr(kParameterNameLength, n - 7) : model.substr(kParameterNameLength);
  for (int i = 1; i < kParameterLineCount; ++i) {
    kParameterLines[i - 1].store(parameter,
                                 std::strtol(lines[i].c_str() + kParameterNameLength, nullptr, 10));
  }
  return true;
}

namespace {

// The progress of one scan reply.
struct ScanRead {
  ReplyType type = ReplyType::None;
  int line = 0;
  int wait = kScanFirstWait;
  int first = -1;
  int last = -1;
  int cluster = -1;
  int width = -1;
  long count = 0;              // values decoded, every cluster copy counted
  char carry[kMaxWidth] = {};  // characters of a value split over two lines
  int carried = 0;

  int entriesPerStep() const { return type == ReplyType::ME ? 2 : 1; }
  // Room for a complete scan; anything beyond it is cut at the end anyway.
  size_t limit() const {
    return static_cast<size_t>(entriesPerStep()) * static_cast<size_t>(last + 1);
  }

  // After a bad line only input that has already arrived is read.
  void reset(std::vector<long>& data) {
    data.clear();
    type = ReplyType::None;
    line = 0;
    wait = 0;
    carried = 0;
    count = 0;
  }

  void append(std::vector<long>& data, long value) {
    for (int i = 0; i < cluster; ++i) {
      if (data.size() < limit()) data.push_back(value);
    }
    count += cluster;
  }

  void takeData(std::vector<long>& data, const char* chars, int n) {
    int pos = 0;
    if (carried > 0) {
      while (carried < width && carried < kMaxWidth && pos < n) carry[carried++] = chars[pos++];
      if (carried < width) return;
      append(data, ScipClient::decode(carry, width));
      carried = 0;
    }
    for (; pos + width <= n; pos += width) append(data, ScipClient::decode(chars + pos, width));
    while (pos < n && carried < kMaxWidth) carry[carried++] = chars[pos++];
  }
};

enum class EchoOutcome { Taken, Unknown, End };

// A scan echo's fields are taken only when they are decimal digits with the
// first step not above the last, so no negative or huge size reaches the
// vector; anything else counts as an unknown echo.
EchoOutcome take_echo(const char* line, int n, ScanRead& r, std::vector<long>& data, int& laser,
                      bool& capturing) {
  if (n < 2) return EchoOutcome::Unknown;
  if (line[0] == 'Q' && line[1] == 'T') {
    laser = kLaserOff;
    capturing = false;
    return EchoOutcome::Taken;
  }
  for (const EchoEntry& echo : kScanEchoes) {
    if (line[0] != echo.name[0] || line[1] != echo.name[1]) continue;
    if (n != echo.length) return EchoOutcome::End;
    int first = 0, last = 0, cluster = 0, scans = 0;
    if (!parse_digits(line + 2, 4, first) || !parse_digits(line + 6, 4, last) ||
        !parse_digits(line + 10, 2, cluster) || first > last) {
      return EchoOutcome::Unknown;
    }
    // Character 13, the skip frames, plays no part.
    if (echo.type != ReplyType::G && !parse_digits(line + 13, 2, scans)) {
      return EchoOutcome::Unknown;
    }
    r.first = first;
    r.last = last;
    r.cluster = cluster == 0 ? 1 : cluster;
    r.width = echo.width;
    r.type = echo.type;
    if (echo.type == ReplyType::M) {
      laser = kLaserOn;
      if (scans == 1) capturing = false;
      if (scans > 1) capturing = true;
    } else if (echo.type == ReplyType::ME) {
      laser = kLaserOn;
      capturing = scans != 1;
    }
    data.reserve(r.limit());
    return EchoOutcome::Taken;
  }
  return EchoOutcome::Unknown;
}

}  // namespace

bool ScipClient::receiveCaptureData(std::vector<long>& data, long* timestamp) {
  Impl& d = *pImpl;
  data.clear();
  d.error_ = "no response.";
  if (!d.connection_) {
    d.error_ = "no connection.";
    return false;
  }

  ScanRead r;
  char line[kLineBuffer];
  int n;
  while ((n = d.readLine(line, r.wait)) > 0) {
    if (r.line > 0 && !checkSum(line, n - 1, line[n - 1], true)) {
      write_log("checksum error: %s\n", line);
      d.error_ = "invalid packet.";
      r.reset(data);
      continue;
    }
    if (r.line == 0) {
      const EchoOutcome outcome = take_echo(line, n, r, data, d.laser_, d.capturing_);
      if (outcome == EchoOutcome::End) break;
      if (outcome == EchoOutcome::Unknown) {
        r.reset(data);
        continue;
      }
    } else if (r.line == 1) {
      // The status plays no further part: an error status or the
      // acknowledgement of an MD request simply brings no data lines.
      if (n != 3) {
        r.reset(data);
        continue;
      }
    } else if (r.line == 2) {
      // The first 4 characters; a shorter line without its check character.
      if (timestamp) *timestamp = decode(line, n >= 4 ? 4 : n - 1);
    } else if (r.width > 0) {
      // Zeros below the first step, so that step k lands at index k.
      if (r.line == 3) data.assign(static_cast<size_t>(r.entriesPerStep()) * r.first, 0);
      r.takeData(data, line, n - 1);
    }
    ++r.line;
    r.wait = kScanWait;
  }

  const size_t limit = r.limit();
  if (data.size() > limit) data.resize(limit);
  const long expected = static_cast<long>(r.entriesPerStep()) * (r.last - r.first + 1);
  if (r.count == expected) return true;
  d.error_ = "capture fail.";
  return false;
}

bool ScipClient::checkSum(const char* data, int count, char check, bool verbose) {
  if (scip_check_character(data, count) == check) return true;
  if (verbose) {
    write_log("checksum error!\n");
    for (int i = 0; i < count; ++i) write_log("%c", data[i]);
    write_log(", %d\n", count);
  }
  return false;
}

int ScipClient::decode(const char* data, int count) { return scip_decode(data, count); }

}  // namespace tarn
