#include "ScipService.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ConnectionUtils.h"
#include "ScipEncoding.h"

namespace tarn {

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

// Status codes of the replies.
constexpr int kStatusOk = 0;
constexpr int kStatusLaserAlreadyOn = 2;

constexpr int kTimestampWidth = 4;
constexpr int kRangeWidth = 3;
constexpr int kDataLineLength = 64;

// "GD", first step, last step, cluster: the fixed positions of a GD line.
constexpr int kGdFirstAt = 2;
constexpr int kGdLastAt = 6;
constexpr int kGdClusterAt = 10;
constexpr int kGdLength = 12;

// Bit rates a real sensor can take; any other is reported.
constexpr int kKnownRates[] = {19200, 38400, 57600, 115200};

// A field of decimal digits only; false for anything else.
bool parse_digits(const std::string& s, int at, int count, int& value) {
  value = 0;
  for (int i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

struct ScipService::Impl {
  SensorParameter parameter_;
  int ssStatus_ = 0;
  bool laserOff_ = true;

  char buffer_[kBufferSize + 1] = {};
  int buffered_ = 0;
  char terminator_ = kLF;

  // Whether a GD reply waits for its scan.
  enum DelayedResponse { None = 0, GD = 1 };
  DelayedResponse delayed_response_ = None;
  std::string gdLine_;
  int first_ = 0;
  int last_ = 0;

  void line(std::string& out, const std::string& text) const {
    out += text;
    out += terminator_;
  }
  void checkedLine(std::string& out, const std::string& text) const {
    out += text;
    out += scip_check_character(text.data(), static_cast<int>(text.size()));
    out += terminator_;
  }
  void echoAndStatus(std::string& out, const std::string& command, int status) const {
    line(out, command);
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02d", status);
    checkedLine(out, digits);
  }
  // Echo, status and the empty line that ends a reply: clients wait for it.
  std::string shortReply(const std::string& command, int status) const {
    std::string out;
    echoAndStatus(out, command, status);
    out += terminator_;
    return out;
  }

  void append(const char* data, int size) {
    if (size > kBufferSize - buffered_) size = kBufferSize - buffered_;
    if (size <= 0) return;
    std::memcpy(buffer_ + buffered_, data, size);
    buffered_ += size;
  }
  int skipLineEnds();

  bool takeLine(std::string& command);
  std::string dispatch(const std::string& command);

  std::string quit(const std::string& command);
  std::string laserOn(const std::string& command);
  std::string parameters(const std::string& command);
  std::string bitRate(const std::string& command);
  std::string scan(const std::string& command);
};

bool ScipService::Impl::takeLine(std::string& command) {
  // The first line end of either kind: a CR LF line is taken whole and
  // answered with CR, and of lines that arrive together, the first is taken
  // first whatever ends the later ones.
  char* end = static_cast<char*>(std::memchr(buffer_, kCR, buffered_));
  const int searched = end ? static_cast<int>(end - buffer_) : buffered_;
  if (char* lf = static_cast<char*>(std::memchr(buffer_, kLF, searched))) end = lf;
  if (!end) {
    if (buffered_ >= kBufferSize) buffered_ = 0;
    return false;
  }
  terminator_ = *end;
  int taken = static_cast<int>(end - buffer_);
  command.assign(buffer_, taken);
  ++taken;
  if (taken < buffered_ && is_line_end(buffer_[taken])) ++taken;
  std::memmove(buffer_, buffer_ + taken, buffered_ - taken);
  buffered_ -= taken;
  return true;
}

std::string ScipService::Impl::dispatch(const std::string& command) {
  struct CommandEntry {
    const char* name;
    bool exact;  // the whole line, or only its beginning
    std::string (Impl::*handle)(const std::string&);
  };
  // Matching is case-sensitive; anything not here gets no reply at all.
  static const CommandEntry kCommands[] = {
      {"QT", true, &Impl::quit},       {"GD", false, &Impl::scan},   {"SS", false, &Impl::bitRate},
      {"PP", true, &Impl::parameters}, {"BM", true, &Impl::laserOn},
  };
  for (const CommandEntry& entry : kCommands) {
    const size_t n = std::strlen(entry.name);
    const bool match = entry.exact ? command == entry.name : command.compare(0, n, entry.name) == 0;
    if (match) return (this->*entry.handle)(command);
  }
  return std::string();
}

int ScipService::Impl::skipLineEnds() {
  int skipped = 0;
  while (skipped < buffered_ && is_line_end(buffer_[skipped])) ++skipped;
  std::memmove(buffer_, buffer_ + skipped, buffered_ - skipped);
  buffered_ -= skipped;
  return skipped;
}

std::string ScipService::Impl::quit(const std::string& command) {
  laserOff_ = true;
  return shortReply(command, kStatusOk);
}

std::string ScipService::Impl::laserOn(const std::string& command) {
  const int status = laserOff_ ? kStatusOk : kStatusLaserAlreadyOn;
  laserOff_ = false;
  return shortReply(command, status);
}

std::string ScipService::Impl::parameters(const std::string& command) {
  std::string out;
  echoAndStatus(out, command, kStatusOk);
  // The model line's check character covers its ";", the others' do not.
  checkedLine(out, parameter_.model + ";");
  const struct {
    const char* key;
    long value;
  } fields[] = {
      {"DMIN", parameter_.distance_min}, {"DMAX", parameter_.distance_max}, {"ARES", parameter_.area_total},
      {"AMIN", parameter_.area_min},     {"AMAX", parameter_.area_max},     {"AFRT", parameter_.area_front},
      {"SCAN", parameter_.scan_rpm},
  };
  for (const auto& field : fields) {
    const std::string text = std::string(field.key) + ":" + std::to_string(field.value);
    out += text;
    out += ';';
    out += scip_check_character(text.data(), static_cast<int>(text.size()));
    out += terminator_;
  }
  out += terminator_;
  return out;
}

std::string ScipService::Impl::bitRate(const std::string& command) {
  // The rate is only reported: a socket has no bit rate to change.
  long rate = std::strtol(command.c_str() + 2, nullptr, 10);
  if (rate > INT_MAX) rate = INT_MAX;
  if (rate < INT_MIN) rate = INT_MIN;
  bool known = false;
  for (int r : kKnownRates) known = known || r == rate;
  if (!known) std::fprintf(stderr, "responseSS: %d\n", static_cast<int>(rate));
  return shortReply(command, ssStatus_);
}

std::string ScipService::Impl::scan(const std::string& command) {
  // A line that is too short, has other than digits in its fields or asks for
  // a backward range is not a GD request: no reply, and nothing is reserved.
  int first = 0, last = 0, cluster = 0;
  if (command.size() < static_cast<size_t>(kGdLength) || !parse_digits(command, kGdFirstAt, 4, first) ||
      !parse_digits(command, kGdLastAt, 4, last) || !parse_digits(command, kGdClusterAt, 2, cluster) ||
      first > last) {
    return std::string();
  }
  // The cluster count is not used: every step gets its own value.
  gdLine_ = command;
  first_ = first;
  last_ = last;
  delayed_response_ = GD;
  return std::string();
}

ScipService::ScipService() : pImpl(new Impl) {}

ScipService::~ScipService() = default;

void ScipService::setParameter(const SensorParameter& parameter, int ssStatus) {
  pImpl->parameter_ = parameter;
  pImpl->ssStatus_ = ssStatus;
}

const SensorParameter& ScipService::parameter() const { return pImpl->parameter_; }

bool ScipService::laserOff() const { return pImpl->laserOff_; }

int ScipService::room() const { return kBufferSize - pImpl->buffered_; }

std::string ScipService::receive(const char* data, int size) {
  Impl& d = *pImpl;
  d.append(data, size);
  std::string command;
  if (!d.takeLine(command)) return std::string();
  return d.dispatch(command);
}

void ScipService::append(const char* data, int size) { pImpl->append(data, size); }

ScipService::Taken ScipService::takeCommand(std::string& reply) {
  Impl& d = *pImpl;
  reply.clear();
  // Line ends alone are no commands. They leave the terminator as it is, so
  // that a pending GD reply ends its lines as its own line did.
  if (d.skipLineEnds() > 0) return Taken::LineEnds;
  std::string command;
  if (!d.takeLine(command)) return Taken::Nothing;
  reply = d.dispatch(command);
  return Taken::Command;
}

void ScipService::clear() { pImpl->buffered_ = 0; }

bool ScipService::scanPending() const { return pImpl->delayed_response_ == Impl::GD; }

int ScipService::firstStep() const { return pImpl->first_; }

int ScipService::lastStep() const { return pImpl->last_; }

std::string ScipService::scanReply(int timestamp, const std::vector<long>& ranges) {
  Impl& d = *pImpl;
  d.delayed_response_ = Impl::None;
  const size_t chars = ranges.size() * kRangeWidth;
  const size_t lines = (chars + kDataLineLength - 1) / kDataLineLength;
  std::string out;
  out.reserve(d.gdLine_.size() + 16 + chars + 2 * lines + 1);
  d.echoAndStatus(out, d.gdLine_, kStatusOk);
  std::string stamp;
  scip_encode(timestamp, kTimestampWidth, stamp);
  d.checkedLine(out, stamp);
  if (ranges.empty()) return out;
  // Encoded straight into the reply; a value may run on into the next line.
  std::string value3;
  size_t lineStart = out.size();
  auto endLine = [&] {
    out += scip_check_character(out.data() + lineStart, static_cast<int>(out.size() - lineStart));
    out += d.terminator_;
    lineStart = out.size();
  };
  for (long value : ranges) {
    value3.clear();
    scip_encode(value, kRangeWidth, value3);
    for (char c : value3) {
      out += c;
      if (out.size() - lineStart == static_cast<size_t>(kDataLineLength)) endLine();
    }
  }
  if (out.size() > lineStart) endLine();
  out += d.terminator_;
  return out;
}

}  // namespace tarn
