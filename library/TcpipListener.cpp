#include "TcpipListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "TcpipSocket.h"

namespace tarn {
namespace {

// The outcome of binding one loopback address.
enum class Bound { Yes, Busy, NoSuchAddress };

// A listening socket on one loopback address. Plain sockets rather than one
// QTcpServer per address: one poll waits on both families, with no Qt object
// to move between the threads that make and use the listener.
Bound listen_on(int family, std::uint16_t port, int& descriptor) {
  descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) {
    // A kernel without IPv6.
    return errno == EAFNOSUPPORT ? Bound::NoSuchAddress : Bound::Busy;
  }
  // As Qt's servers do: a port left in TIME_WAIT by an earlier run is free,
  // while one that another program listens on stays busy.
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int result;
  if (family == AF_INET6) {
    // ::1 only, never the IPv4 side of a dual-stack socket.
    ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    result = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    result = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result == 0 && ::listen(descriptor, 50) == 0) return Bound::Yes;
  // A loopback without ::1 (IPv6 switched off on it).
  const Bound bound = errno == EADDRNOTAVAIL ? Bound::NoSuchAddress : Bound::Busy;
  ::close(descriptor);
  descriptor = -1;
  return bound;
}

}  // namespace

struct TcpipListener::Impl {
  const char* error_ = "no error.";
  const char* name_ = "unknown";
  // One per loopback address that the machine has; empty while not listening.
  std::vector<int> descriptors_;
  // The family to look at first in the next accept, so that neither starves.
  std::size_t first_ = 0;

  void closeAll() {
    // Closing a listening socket resets the clients it has not handed out.
    for (int descriptor : descriptors_) ::close(descriptor);
    descriptors_.clear();
  }
  ~Impl() { closeAll(); }
};

TcpipListener::TcpipListener() : pImpl(std::make_unique<Impl>()) {}

TcpipListener::~TcpipListener() = default;

bool TcpipListener::listen(int port) {
  Impl& d = *pImpl;
  // A listener keeps its first port.
  if (!d.descriptors_.empty()) return false;
  const auto number = static_cast<std::uint16_t>(static_cast<unsigned int>(port));
  int v4 = -1;
  if (listen_on(AF_INET, number, v4) != Bound::Yes) return false;
  d.descriptors_.push_back(v4);
  // The clients connect to "localhost", which may resolve to ::1 first: a
  // port that another program holds there is busy too, or the clients would
  // reach that program instead of this listener.
  int v6 = -1;
  switch (listen_on(AF_INET6, number, v6)) {
    case Bound::Yes:
      d.descriptors_.push_back(v6);
      break;
    case Bound::NoSuchAddress:
      break;
    case Bound::Busy:
      d.closeAll();
      return false;
  }
  return true;
}

std::unique_ptr<Connection> TcpipListener::accept(int timeout) {
  Impl& d = *pImpl;
  if (d.descriptors_.empty()) return nullptr;
  std::vector<pollfd> polled;
  for (int descriptor : d.descriptors_) polled.push_back(pollfd{descriptor, POLLIN, 0});
  // Waits once; a client that is already waiting is taken at once.
  if (::poll(polled.data(), polled.size(), std::max(timeout, 0)) <= 0) return nullptr;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    const std::size_t k = (d.first_ + i) % polled.size();
    if (!(polled[k].revents & POLLIN)) continue;
    // A client that left before it was taken is skipped.
    for (;;) {
      const int client = ::accept4(polled[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      if (std::unique_ptr<TcpipSocket> socket = TcpipSocket::adopt(client)) {
        d.first_ = (k + 1) % polled.size();
        return socket;
      }
    }
  }
  return nullptr;
}

void TcpipListener::close() { pImpl->closeAll(); }

const char* TcpipListener::what() const { return pImpl->error_; }

const char* TcpipListener::name() const { return pImpl->name_; }

}  // namespace tarn
