/*
 * Tests a listener that serves one port on both the IPv4 and the IPv6 loopback address. Plain
 * sockets play another program holding the port, while TcpipSocket clients connect and send bytes
 * that are read from the accepted connection. The fixture looks for a port free on both families
 * before each test. Cases that depend on IPv6 are skipped where its loopback address cannot be
 * bound.
 */
#include "TcpipListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "Connection.h"
#include "TcpipSocket.h"

namespace {

using tarn::Connection;
using tarn::TcpipListener;
using tarn::TcpipSocket;

// A socket of one family bound to its loopback address; closed with the
// object.
class LoopbackSocket {
 public:
  LoopbackSocket(int family, int port) : family_(family), descriptor_(::socket(family, SOCK_STREAM, 0)) {
    if (descriptor_ < 0) return;
    const int on = 1;
    // Keeps the IPv6 socket to its own family, so that a case occupies the port on one side only;
    // the option has to be set before bind.
    if (family == AF_INET6) ::setsockopt(descriptor_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address = loopback(port);
    // Port 0 lets the kernel choose. If the socket or the bind fails, bound_ stays false and
    // listen() refuses.
    bound_ = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length()) == 0;
  }
  ~LoopbackSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  // A copy would close the same descriptor a second time.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bound() const { return bound_; }
  bool listen() { return bound_ && ::listen(descriptor_, 5) == 0; }
  // Asks the kernel rather than returning the constructor's argument, because with port 0 the real
  // number is known only after bind.
  int port() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

 private:
  sockaddr_storage loopback(int port) const {
    sockaddr_storage address{};
    if (family_ == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
    }
    return address;
  }
  // The length has to fit the family's own address type, not the larger storage that holds it.
  socklen_t length() const { return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  const int family_;
  const int descriptor_;
  bool bound_ = false;
};

// The temporary socket is closed again when the expression ends, so the check occupies nothing.
bool ipv6_loopback_is_up() { return LoopbackSocket(AF_INET6, 0).bound(); }

// A port free on both loopback addresses a moment ago.
int free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The IPv4 socket closes at the end of this statement. If the kernel hands out 40001, the next
    // line tries 40001 on the IPv6 side and starts over with another number when it is taken
    // there. Nothing reserves the port afterwards, so a caller should use it soon.
    const int port = LoopbackSocket(AF_INET, 0).port();
    if (!ipv6_loopback_is_up() || LoopbackSocket(AF_INET6, port).bound()) return port;
  }
  // After 20 failed attempts 0 stands for no port, which SetUp turns into a failure.
  return 0;
}

std::unique_ptr<Connection> accept_within(TcpipListener& listener, int msec) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
  std::unique_ptr<Connection> served;
  // Accept runs before the clock is checked, so there is at least one attempt and a client
  // accepted right at the deadline is still returned. Null means that none came.
  while (!(served = listener.accept(10)) && std::chrono::steady_clock::now() < end) {
  }
  return served;
}

// Sends one way, from client to served, and returns what arrived. A failed or short send gives an
// empty string and a short receive a shorter one, so comparing with text covers each failure.
std::string exchange(TcpipSocket& client, Connection& served, const std::string& text) {
  if (client.send(text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) return "";
  std::string got(text.size(), '\0');
  const int n = served.receive(&got[0], static_cast<int>(got.size()), 2000);
  got.resize(n > 0 ? n : 0);
  return got;
}

class TcpipListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
  }
  int port_ = 0;
};

struct FamilyCase {
  const char* name;
  int family;
};

// Names the case in test listings.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class BusyOnOneFamily : public TcpipListenerTest, public ::testing::WithParamInterface<FamilyCase> {};

// A port that another program holds on either loopback address is busy, and
// the failed listen keeps nothing of it.
TEST_P(BusyOnOneFamily, RefusesThePortAndKeepsNothing) {
  if (GetParam().family == AF_INET6 && !ipv6_loopback_is_up()) GTEST_SKIP() << "no IPv6 loopback";
  {
    // The inner block closes this socket and the failed listener before the port is tried again
    // below.
    LoopbackSocket other(GetParam().family, port_);
    ASSERT_TRUE(other.listen());
    TcpipListener listener;
    EXPECT_FALSE(listener.listen(port_));
    // A listener whose listen failed must still accept a call to accept and give null.
    EXPECT_EQ(listener.accept(0), nullptr);
  }
  TcpipListener later;
  EXPECT_TRUE(later.listen(port_));
}

INSTANTIATE_TEST_SUITE_P(Families, BusyOnOneFamily,
                         ::testing::Values(FamilyCase{"IPv4", AF_INET}, FamilyCase{"IPv6", AF_INET6}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return info.param.name; });

struct ClientCase {
  const char* name;
  const char* host;
  // False for "localhost" too, since that name can be reached over IPv4 where IPv6 is absent.
  bool needsIpv6;
};

// Names the case in test listings.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientOnEveryLoopback : public TcpipListenerTest, public ::testing::WithParamInterface<ClientCase> {};

// Whichever address "localhost" gives a client first, the client reaches
// this listener and nobody else.
TEST_P(ClientOnEveryLoopback, ReachesTheListener) {
  if (GetParam().needsIpv6 && !ipv6_loopback_is_up()) GTEST_SKIP() << "no IPv6 loopback";
  TcpipListener listener;
  ASSERT_TRUE(listener.listen(port_));
  TcpipSocket client;
  ASSERT_TRUE(client.connect(GetParam().host, port_)) << client.what();
  std::unique_ptr<Connection> served = accept_within(listener, 3000);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(exchange(client, *served, "QT\n"), "QT\n");
  // One connect must produce exactly one connection, with no second one left on the other family.
  EXPECT_EQ(listener.accept(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClientOnEveryLoopback,
                         ::testing::Values(ClientCase{"Localhost", "localhost", false},
                                           ClientCase{"IPv4Loopback", "127.0.0.1", false},
                                           ClientCase{"IPv6Loopback", "::1", true}),
                         [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// Clients on both families at once are all served, one per accept.
TEST_F(TcpipListenerTest, ServesClientsOfBothFamiliesTogether) {
  if (!ipv6_loopback_is_up()) GTEST_SKIP() << "no IPv6 loopback";
  TcpipListener listener;
  ASSERT_TRUE(listener.listen(port_));
  TcpipSocket v4;
  TcpipSocket v6;
  ASSERT_TRUE(v4.connect("127.0.0.1", port_));
  ASSERT_TRUE(v6.connect("::1", port_));
  // Both clients are connected before the first accept, so neither may be lost while the other is
  // served.
  std::unique_ptr<Connection> first = accept_within(listener, 3000);
  std::unique_ptr<Connection> second = accept_within(listener, 3000);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(v4.send("four", 4), 4);
  ASSERT_EQ(v6.send("six!", 4), 4);
  std::string a(4, '\0');
  std::string b(4, '\0');
  ASSERT_EQ(first->receive(&a[0], 4, 2000), 4);
  ASSERT_EQ(second->receive(&b[0], 4, 2000), 4);
  // The order in which the two families are accepted is not fixed, so either pairing passes; the
  // texts have equal length so that both receives can ask for 4 bytes.
  EXPECT_TRUE((a == "four" && b == "six!") || (a == "six!" && b == "four")) << a << " " << b;
}

// Loopback only: not through an IPv6 address of another interface.
TEST_F(TcpipListenerTest, IsNotReachableThroughOtherIpv6Addresses) {
  in6_addr other{};
  bool found = false;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
      // An interface entry may have no address at all, so the pointer is tested before the family
      // is read.
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6) continue;
      // Copied by value, because the list is freed before the address is used.
      other = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      // Link-local addresses need a scope; any other non-loopback one serves.
      found = !IN6_IS_ADDR_LOOPBACK(&other) && !IN6_IS_ADDR_LINKLOCAL(&other);
    }
    ::freeifaddrs(interfaces);
  }
  if (!found) GTEST_SKIP() << "no IPv6 address besides loopback";

  TcpipListener listener;
  ASSERT_TRUE(listener.listen(port_));
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = other;
  address.sin6_port = htons(static_cast<uint16_t>(port_));
  // The address belongs to this machine, so a listener bound to all interfaces would answer here;
  // one bound to loopback does not.
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
  EXPECT_EQ(listener.accept(0), nullptr);
}

}  // namespace
