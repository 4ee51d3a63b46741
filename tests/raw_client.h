#ifndef TARN_TESTS_RAW_CLIENT_H
#define TARN_TESTS_RAW_CLIENT_H

// A client of a device port that knows nothing of the code: a plain socket,
// one segment per send, bytes kept as they arrive in a Buffer (std::string or
// a byte vector).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn_test {

// A loopback client whose receive buffer is set small before it connects, so
// that the window it offers stays small and replies it does not read back up
// at once. The descriptor, or -1 when the connect failed.
inline int connect_small_reader(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <typename Buffer>
class RawClientOf {
 public:
  explicit RawClientOf(int port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = address;
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClientOf() { close(); }
  RawClientOf(const RawClientOf&) = delete;
  RawClientOf& operator=(const RawClientOf&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // True when every byte went out in the one call.
  template <typename Bytes>
  [[nodiscard]] bool send(const Bytes& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  [[nodiscard]] bool send(const char* text) const { return send(std::string(text)); }
  // Bytes [from, to) of bytes.
  template <typename Bytes>
  [[nodiscard]] bool send(const Bytes& bytes, std::size_t from, std::size_t to) const {
    return ::send(fd_, bytes.data() + from, to - from, MSG_NOSIGNAL) == static_cast<ssize_t>(to - from);
  }

  // Whatever has arrived within wait_msec, added to received.
  void collect(int wait_msec) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_msec) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.insert(received.end(), buffer, buffer + n);
  }
  // Collects until received holds count bytes or timeout_msec have gone.
  bool collectAtLeast(std::size_t count, int timeout_msec = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
    while (received.size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      collect(1);
    }
    return true;
  }
  // Everything that has arrived, without waiting; received is left alone.
  Buffer take() {
    Buffer got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      got.insert(got.end(), buffer, buffer + n);
    return got;
  }
  // recv of one byte: 0 once the peer has closed.
  ssize_t readOne(char* byte) { return ::recv(fd_, byte, 1, MSG_DONTWAIT); }
  // Whether bytes arrive within timeout_msec; reads none.
  bool waitForBytes(int timeout_msec) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_msec) > 0;
  }

  Buffer received;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tarn_test

#endif  // TARN_TESTS_RAW_CLIENT_H
