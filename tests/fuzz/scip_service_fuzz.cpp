// The simulated range finder's command handling fed whatever a client sends:
// byte 0 picks the parameter set (bit 0), how the bytes are served (bit 1: 0
// as the device does, appending what arrives and taking the buffered lines in
// turn; 1 through receive, one line per read) and how many bytes arrive per
// read (bits 2 to 7, 0 for all that fit); the rest is the client's byte
// stream. Pending scan replies are answered before each command, as in the
// device's scan-done millisecond.
//
// Every reply is checked against the protocol's rules (Parts 1.107 and
// 2.104), written out here and not taken from the service.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScipService.h"
#include "fuzz_support.h"

using namespace tarn;

namespace {

void fail_unless(bool rule) {
  if (!rule) std::abort();
}

// The check character: the low six bits of the sum of the bytes, plus 0x30.
char check_of(const std::string& line, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(line[i]);
  return static_cast<char>((sum & 0x3F) + 0x30);
}

// Six bits per character, each the value plus 0x30, most significant first.
long decoded(const std::string& text, size_t at, size_t n) {
  long value = 0;
  for (size_t i = 0; i < n; ++i) value = (value << 6) | (text[at + i] - 0x30);
  return value;
}

// A reply: the echo of the command line, the status line (two characters and
// their check character), data lines, each ending with the check character
// over what stands before it (a parameter line's may cover only what stands
// before its ";"), and an empty line. Every line ends with the character
// that ended the command, CR or LF, which no line holds otherwise. Returns
// the echo; lines receives the status and data lines.
std::string check_reply(const std::string& reply, std::vector<std::string>& lines) {
  const size_t echo_end = reply.find_first_of("\r\n");
  fail_unless(echo_end != std::string::npos && echo_end > 0);
  const char end = reply[echo_end];
  lines.clear();
  for (size_t start = echo_end + 1;;) {
    const size_t stop = reply.find(end, start);
    fail_unless(stop != std::string::npos);
    const std::string line = reply.substr(start, stop - start);
    fail_unless(line.find_first_of("\r\n") == std::string::npos);
    start = stop + 1;
    if (line.empty()) {
      fail_unless(start == reply.size());
      break;
    }
    lines.push_back(line);
  }
  fail_unless(!lines.empty() && lines[0].size() == 3 && lines[0][2] == check_of(lines[0], 2));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t n = line.size() - 1;
    fail_unless(n >= 1);
    fail_unless(line[n] == check_of(line, n) || (line[n - 1] == ';' && line[n] == check_of(line, n - 1)));
  }
  return reply.substr(0, echo_end);
}

// A command's reply: QT, BM, PP and SS are answered at once, GD and the rest
// never here. BM answers 02 while the laser is already on; SS the status of
// the parameter set.
void check_command_reply(const std::string& reply, const std::string& ss_status, bool& laser_off) {
  if (reply.empty()) return;
  std::vector<std::string> lines;
  const std::string echo = check_reply(reply, lines);
  if (echo == "BM") {
    fail_unless(lines[0] == (laser_off ? "00P" : "02R"));
    laser_off = false;
  } else if (echo.compare(0, 2, "SS") == 0) {
    fail_unless(lines[0] == ss_status);
  } else {
    fail_unless((echo == "QT" || echo == "PP") && lines[0] == "00P");
    laser_off = laser_off || echo == "QT";
  }
  // PP: the model line and the seven values DMIN to SCAN.
  fail_unless(lines.size() == (echo == "PP" ? 9u : 1u));
}

// The GD reply: status 00, the time stamp (4 characters), then the values in
// 3 characters each, cut into lines of 64 characters.
void check_scan_reply(const std::string& reply, int first, int last, long timestamp,
                      const std::vector<long>& ranges) {
  std::vector<std::string> lines;
  const std::string echo = check_reply(reply, lines);
  fail_unless(echo.size() >= 12 && echo.compare(0, 2, "GD") == 0);
  fail_unless(std::atoi(echo.substr(2, 4).c_str()) == first && std::atoi(echo.substr(6, 4).c_str()) == last);
  fail_unless(lines[0] == "00P" && lines.size() >= 2 && lines[1].size() == 5);
  fail_unless(decoded(lines[1], 0, 4) == (timestamp & 0xFFFFFF));
  std::string data;
  for (size_t i = 2; i < lines.size(); ++i) {
    fail_unless(lines[i].size() == 65 || (i + 1 == lines.size() && lines[i].size() >= 2));
    data += lines[i].substr(0, lines[i].size() - 1);
  }
  fail_unless(data.size() == 3 * ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) fail_unless(decoded(data, 3 * i, 3) == (ranges[i] & 0x3FFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ScipService service;
  service.setParameter(fuzz::parameter_set((data[0] & 1) != 0), (data[0] & 1) ? 0 : 4);
  const std::string ss_status = (data[0] & 1) ? "00P" : "04T";
  bool laser_off = true;
  const bool as_the_device = (data[0] & 2) == 0;
  const int chunk = data[0] >> 2;
  const std::string stream = fuzz::bytes_of(data + 1, size - 1);

  auto answer_pending = [&service] {
    if (!service.scanPending()) return;
    const int first = service.firstStep();
    const int last = service.lastStep();
    fail_unless(first >= 0 && last >= first);
    std::vector<long> ranges;
    for (int step = first; step <= last; ++step) ranges.push_back(1000 + step * 97);
    const long timestamp = 0x123456 + first;
    check_scan_reply(service.scanReply(timestamp, ranges), first, last, timestamp, ranges);
    fail_unless(!service.scanPending());
  };
  // The next bytes that arrive, as many as fit; a buffer that fills without a
  // line end is dropped at once.
  auto next_bytes = [&](size_t at) {
    const int room = service.room();
    fail_unless(room > 0 && room <= ScipService::kBufferSize);
    int n = static_cast<int>(std::min<size_t>(room, stream.size() - at));
    if (chunk > 0 && n > chunk) n = chunk;
    return n;
  };
  for (size_t at = 0;;) {
    answer_pending();
    if (as_the_device) {
      // Buffered lines first; more bytes only when none is complete.
      std::string reply;
      const ScipService::Taken taken = service.takeCommand(reply);
      if (taken == ScipService::Taken::Command) {
        check_command_reply(reply, ss_status, laser_off);
        continue;
      }
      fail_unless(reply.empty());
      if (taken == ScipService::Taken::LineEnds) continue;
      if (at == stream.size()) break;
      const int n = next_bytes(at);
      service.append(stream.data() + at, n);
      at += n;
    } else {
      // Reads only when bytes have arrived, so a line left in the buffer when
      // the stream ends is never taken.
      if (at == stream.size()) break;
      const int n = next_bytes(at);
      check_command_reply(service.receive(stream.data() + at, n), ss_status, laser_off);
      at += n;
    }
  }
  answer_pending();
  return 0;
}
