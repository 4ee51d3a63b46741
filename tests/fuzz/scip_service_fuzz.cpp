// The simulated range finder's command handling fed whatever a client sends:
// byte 0 picks the parameter set (bit 0) and how many bytes arrive per read
// (bits 1 to 7, 0 for all that fit); the rest is the client's byte stream.
// Reads and pending scan replies alternate as in the device's scan-done
// millisecond: the pending reply first, then one read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScipEncoding.h"
#include "ScipService.h"
#include "fuzz_support.h"

using namespace tarn;

namespace {

// Every reply line after the echo carries a check character over what stands
// before it (the parameter lines' over what stands before their ";"), and the
// reply ends with the line end that ended the command.
void check_reply(const std::string& reply) {
  if (reply.empty()) return;
  const char end = reply.back();
  if (end != '\r' && end != '\n') std::abort();
  size_t start = reply.find(end);
  if (start == std::string::npos) std::abort();
  ++start;
  while (start < reply.size()) {
    const size_t stop = reply.find(end, start);
    if (stop == std::string::npos) std::abort();
    const std::string line = reply.substr(start, stop - start);
    start = stop + 1;
    if (line.empty()) continue;
    const int n = static_cast<int>(line.size()) - 1;
    const char check = line[n];
    const bool whole = scip_check_character(line.data(), n) == check;
    const bool before_semicolon =
        n >= 1 && line[n - 1] == ';' && scip_check_character(line.data(), n - 1) == check;
    if (!whole && !before_semicolon) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ScipService service;
  service.setParameter(fuzz::parameter_set((data[0] & 1) != 0), (data[0] & 1) ? 0 : 4);
  const int chunk = data[0] >> 1;
  const std::string stream = fuzz::bytes_of(data + 1, size - 1);

  auto answer_pending = [&service] {
    if (!service.scanPending()) return;
    const int first = service.firstStep();
    const int last = service.lastStep();
    if (first < 0 || last < first) std::abort();
    std::vector<long> ranges;
    for (int step = first; step <= last; ++step) ranges.push_back(1000 + step);
    check_reply(service.scanReply(0x123456 + first, ranges));
    if (service.scanPending()) std::abort();
  };
  // The device reads only when bytes have arrived, so a line left in the
  // buffer when the stream ends is never taken.
  for (size_t at = 0; at < stream.size();) {
    answer_pending();
    const int room = service.room();
    // A buffer that fills without a line end is dropped at once.
    if (room <= 0 || room > ScipService::kBufferSize) std::abort();
    int n = static_cast<int>(std::min<size_t>(room, stream.size() - at));
    if (chunk > 0 && n > chunk) n = chunk;
    check_reply(service.receive(stream.data() + at, n));
    at += n;
  }
  answer_pending();
  return 0;
}
