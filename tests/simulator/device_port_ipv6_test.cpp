#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "Connection.h"
#include "DeviceManager.h"
#include "DevicePort.h"
#include "TcpipListener.h"
#include "TcpipSocket.h"

namespace tarn {
namespace {

const char kFail[] = "UrgDevice_device(): fail assign port.\n";

// Another program's socket, listening on one loopback address only.
class OtherProgram {
 public:
  OtherProgram(int family, int port) : descriptor_(::socket(family, SOCK_STREAM, 0)) {
    if (descriptor_ < 0) return;
    const int on = 1;
    int bound;
    if (family == AF_INET6) {
      ::setsockopt(descriptor_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      bound = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      bound = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    listening_ = bound == 0 && ::listen(descriptor_, 5) == 0;
  }
  ~OtherProgram() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  bool listening() const { return listening_; }

 private:
  const int descriptor_;
  bool listening_ = false;
};

// Moves the manager's counter so that the next number it hands out is port.
void advance_to(int port) {
  DeviceManager manager;
  int next = manager.nextPort();
  while (next < port - 1) {
    next = manager.nextPort();
  }
}

// A port held by another program on ::1 alone is busy: the device moves on
// to the next port, and a client on ::1 reaches the device, not that program.
TEST(DevicePortIpv6Test, PortHeldOnIpv6LoopbackMovesTheDeviceOn) {
  if (!OtherProgram(AF_INET6, 0).listening()) GTEST_SKIP() << "no IPv6 loopback";
  // A pair of ports away from the ephemeral range and from other test
  // processes (spread by process id): the first held on ::1, the second free.
  int held = 0;
  std::unique_ptr<OtherProgram> other;
  for (int base = 30000 + (getpid() % 400) * 25; base < 40000 && held == 0; base += 25) {
    other = std::make_unique<OtherProgram>(AF_INET6, base);
    TcpipListener probe;
    if (other->listening() && OtherProgram(AF_INET, base).listening() && probe.listen(base + 1)) held = base;
  }
  ASSERT_NE(held, 0);

  advance_to(held);
  TcpipListener listener;
  EXPECT_EQ(assign_device_port(listener, "A", kFail), held + 1);
  EXPECT_EQ(DeviceManager().port("A"), held + 1);

  TcpipSocket client;
  ASSERT_TRUE(client.connect("::1", held + 1)) << client.what();
  std::unique_ptr<Connection> served;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!(served = listener.accept(10)) && std::chrono::steady_clock::now() < end) {
  }
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(client.send("VV\n", 3), 3);
  char got[4] = {};
  EXPECT_EQ(served->receive(got, 3, 2000), 3);
  EXPECT_STREQ(got, "VV\n");
}

}  // namespace
}  // namespace tarn
