// Decoding a full 1081-step GD reply: through ScipClient over a loopback
// TcpipSocket, against one plain socket read of the same bytes and a tight
// decoding loop in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ScipClient.h"
#include "TcpipSocket.h"
#include "scip_fake.h"

namespace {

// The echo that gd_reply uses runs from step 0000 to step 1080, so this count has to change
// together with that echo; decode_reply refuses any other number of values.
constexpr int kSteps = 1081;

std::string gd_reply() {
  std::vector<long> values;
  // The values lie between 20 and 30019, which three characters of six bits can hold, and they
  // differ from step to step: step 309 gives 29993 and step 310 wraps round to 90.
  for (int step = 0; step < kSteps; ++step) values.push_back(20 + (step * 97) % 30000);
  return tarn::scip_fake::scan_reply("GD0000108001", "00", 123456, values);
}

// A peer with replies ready: it keeps the socket full of them, so that the
// reader never waits for it.
class StreamingPeer {
 public:
  explicit StreamingPeer(const std::string& reply) {
    for (int i = 0; i < 32; ++i) chunk_ += reply;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname reads it back below, before the thread
    // starts, so port() is valid as soon as the constructor returns.
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 1);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~StreamingPeer() {
    stop_ = true;
    // The shutdowns come before the join because the thread may be blocked in write or accept. The
    // descriptors are closed only after the join, when the thread no longer uses them.
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
  }

  int port() const { return port_; }

 private:
  void run() {
    client_ = accept(listener_, nullptr, nullptr);
    while (!stop_ && client_ >= 0) {
      // The chunk starts and ends on a reply border, so repeated full writes form an unbroken row
      // of whole replies.
      if (write(client_, chunk_.data(), chunk_.size()) <= 0) break;
    }
  }

  std::string chunk_;
  int listener_ = -1;
  // Set by the thread and read by the destructor, hence atomic; -1 means that no peer has been
  // accepted.
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_ScipClientOverTcpipSocket(benchmark::State& state) {
  StreamingPeer peer(gd_reply());
  tarn::TcpipSocket socket;
  if (!socket.connect("localhost", peer.port())) {
    state.SkipWithError("no connection");
    return;
  }
  tarn::ScipClient client;
  client.setConnection(&socket);
  std::vector<long> data;
  long timestamp = 0;
  for (auto _ : state) {
    if (!client.receiveCaptureData(data, &timestamp)) {
      state.SkipWithError(client.what());
      break;
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.counters["scans/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScipClientOverTcpipSocket)->UseRealTime();

// The same bytes with one plain read each, decoded in a tight loop that
// also tests every check character.
bool decode_reply(const char* bytes, size_t size, std::vector<long>& data, long& timestamp) {
  data.clear();
  const char* p = bytes;
  const char* end = bytes + size;
  // Returns the line's length without its newline and leaves p at the start of the next line.
  auto next_line = [&](const char*& begin) -> int {
    begin = p;
    while (p < end && *p != '\n') ++p;
    const int n = static_cast<int>(p - begin);
    ++p;
    return n;
  };
  const char* line;
  next_line(line);  // echo
  if (next_line(line) != 3) return false;
  if (next_line(line) != 5 || !tarn::ScipClient::checkSum(line, 4, line[4], false)) return false;
  timestamp = tarn::ScipClient::decode(line, 4);
  // A value may be split by a line end, so its characters are collected across lines. After a line
  // of 64 characters, 21 values are complete and one character is left over.
  char carry[3];
  int carried = 0;
  for (int n; (n = next_line(line)) > 0;) {
    int sum = 0;
    for (int i = 0; i < n - 1; ++i) {
      sum += line[i];
      carry[carried++] = line[i];
      if (carried == 3) {
        // For "0CB" the digits are 0, 19 and 18, which gives 0 + 19 * 64 + 18 = 1234.
        data.push_back(((carry[0] - 0x30) << 12) | ((carry[1] - 0x30) << 6) | (carry[2] - 0x30));
        carried = 0;
      }
    }
    if ((sum & 0x3F) + 0x30 != line[n - 1]) return false;
  }
  return static_cast<int>(data.size()) == kSteps;
}

void BM_PlainSocketReadAndDecode(benchmark::State& state) {
  const std::string reply = gd_reply();
  StreamingPeer peer(reply);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(peer.port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("no connection");
    close(fd);
    return;
  }
  std::vector<char> buffer(reply.size());
  std::vector<long> data;
  // Reserved up front, so that the timed loop does not pay for growing the vector.
  data.reserve(kSteps);
  long timestamp = 0;
  for (auto _ : state) {
    // MSG_WAITALL holds the call until a whole reply is in the buffer, so that each pass starts on
    // an echo line.
    if (recv(fd, buffer.data(), buffer.size(), MSG_WAITALL) !=
            static_cast<ssize_t>(buffer.size()) ||
        !decode_reply(buffer.data(), buffer.size(), data, timestamp)) {
      state.SkipWithError("bad reply");
      break;
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.counters["scans/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  close(fd);
}
BENCHMARK(BM_PlainSocketReadAndDecode)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The socket's host lookup wants an application object; no event loop runs.
  QCoreApplication app(argc, argv);
  // Initialize takes the flags it knows out of argv, so what the next call reports is truly
  // unknown.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
