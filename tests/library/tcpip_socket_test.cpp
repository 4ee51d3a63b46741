/*
 * Runs TcpipListener and TcpipSocket against each other over loopback, mostly through
 * connectAndAccept, which gives a case both ends of one connection. Since bytes and closings
 * arrive with a delay, the cases poll with eventually or receive_bytes instead of expecting a
 * result at once. Raw sockets stand in where a peer must half close, stop reading or leave a
 * handshake unanswered. The fixture records what Qt prints during a case and fails it on any
 * message, so the checks also cover use from several threads and the destruction of the sockets.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "TcpipListener.h"
#include "TcpipSocket.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tarn::Connection;
using tarn::TcpipListener;
using tarn::TcpipSocket;
using ::testing::IsEmpty;

// A loopback port that nobody listened on a moment ago.
int free_port() {
  // Binding with port 0, left by the zeroed address, lets the kernel choose a port, and
  // getsockname reads it back. Closing the probe frees it again, so another process may take it
  // before the caller does. The result is 0 when either call fails.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(probe);
  return port;
}

// Tries again with a new port, because the one found may be taken between the probe's close and
// this listen. After 10 failures it records a test failure and returns 0.
int listen_on_free_port(TcpipListener& listener) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int port = free_port();
    if (port != 0 && listener.listen(port)) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// The condition runs at least once, about every millisecond, and not again after it has held, so
// it may have side effects such as storing an accepted connection. The limit is looked at only
// between calls: a condition that blocks can overrun it.
template <typename Condition>
bool eventually(Condition condition, milliseconds limit = 3000ms) {
  const auto end = steady_clock::now() + limit;
  while (!condition()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

long elapsed_ms(steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count());
}

// Collects bytes until count have come, the peer fails, or the limit passes.
std::string receive_bytes(Connection& connection, int count, milliseconds limit = 3000ms) {
  std::string got;
  const auto end = steady_clock::now() + limit;
  std::vector<char> buffer(static_cast<size_t>(count));
  while (static_cast<int>(got.size()) < count && steady_clock::now() < end) {
    // Asks only for what is still missing, so bytes beyond count stay in the connection for the
    // next read. A result of 0 just means that nothing came within 20 ms and the loop goes on. On
    // failure or time-out the caller gets the shorter text and sees the difference in its
    // comparison.
    const int n = connection.receive(buffer.data(), count - static_cast<int>(got.size()), 20);
    if (n < 0) break;
    got.append(buffer.data(), static_cast<size_t>(n));
  }
  return got;
}

int send_text(Connection& connection, const std::string& text) {
  return connection.send(text.data(), static_cast<int>(text.size()));
}

// Holds the zero byte and the values above 127, so treating the data as a C string or as text
// would show.
std::string all_byte_values() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Qt calls the handler in whichever thread prints the message, so the list needs a lock while a
// case runs.
std::mutex qt_messages_lock;
std::vector<std::string> qt_messages;

void record_qt_message(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> hold(qt_messages_lock);
  qt_messages.push_back(text.toStdString());
}

// Every case fails when Qt printed anything: the sockets are used without an
// event loop and from threads that did not make them, where Qt warns first.
class TcpipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_messages.clear();
    previous_handler_ = qInstallMessageHandler(record_qt_message);
  }
  void TearDown() override {
    // The handler is put back before the list is checked. The case's local sockets are gone by
    // then, so messages from their destructors are counted too.
    qInstallMessageHandler(previous_handler_);
    std::lock_guard<std::mutex> hold(qt_messages_lock);
    EXPECT_THAT(qt_messages, IsEmpty());
  }

  // A client connected to listener and the connection the listener took.
  std::unique_ptr<Connection> connectAndAccept(TcpipSocket& client, TcpipListener& listener, int port) {
    // Connecting before accepting works in a single thread because the kernel completes the
    // handshake for a listening port on its own.
    EXPECT_TRUE(client.connect("localhost", port)) << client.what();
    std::unique_ptr<Connection> served;
    // The assignment is part of the condition: polling stops at the first connection and keeps it.
    // If none comes, served stays null, so callers check it before use.
    EXPECT_TRUE(eventually([&] { return (served = listener.accept(0)) != nullptr; }));
    return served;
  }

 private:
  QtMessageHandler previous_handler_ = nullptr;
};

TEST_F(TcpipTest, ListenerAndClientInSeparateThreadsExchangeEveryByteValue) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  const std::string request = all_byte_values();
  // The request backwards, so that a server side which merely echoed its input would not pass.
  const std::string reply(request.rbegin(), request.rend());

  std::thread server([&] {
    // A failed ASSERT inside a thread's lambda only leaves that lambda; the joins below still run.
    std::unique_ptr<Connection> served = listener.accept(3000);
    ASSERT_NE(served, nullptr);
    EXPECT_TRUE(served->isConnected());
    EXPECT_EQ(receive_bytes(*served, 256), request);
    EXPECT_EQ(send_text(*served, reply), 256);
    // The client hangs up after reading the reply.
    char byte = 0;
    // A negative result marks the end of the connection, while 0 would only mean no data within
    // the 10 ms.
    EXPECT_TRUE(eventually([&] { return served->receive(&byte, 1, 10) < 0; }));
  });
  std::thread client_thread([&] {
    TcpipSocket client;
    ASSERT_TRUE(client.connect("localhost", port)) << client.what();
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(send_text(client, request), 256);
    EXPECT_EQ(receive_bytes(client, 256), reply);
  });
  client_thread.join();
  server.join();
}

// As in a simulation run: the listener is made in one thread, accepts and
// serves in another, and everything is deleted in a third.
TEST_F(TcpipTest, ListenerMadeInOneThreadServesInAnotherAndIsDeletedInAThird) {
  std::unique_ptr<TcpipListener> listener;
  int port = 0;
  std::thread maker([&] {
    listener = std::make_unique<TcpipListener>();
    port = listen_on_free_port(*listener);
  });
  // The join comes before any use of listener and port, so the other threads see both fully set.
  maker.join();

  auto client = std::make_unique<TcpipSocket>();  // made here, used elsewhere
  std::unique_ptr<Connection> served;
  std::thread physics([&] {
    while (!served) served = listener->accept(0);
    EXPECT_EQ(receive_bytes(*served, 2), "GD");
    EXPECT_EQ(send_text(*served, "ok"), 2);
  });
  std::thread script([&] {
    ASSERT_TRUE(client->connect("localhost", port)) << client->what();
    EXPECT_EQ(send_text(*client, "GD"), 2);
    EXPECT_EQ(receive_bytes(*client, 2), "ok");
  });
  script.join();
  physics.join();
  // Both worker threads have been joined, so nothing uses the sockets while this thread deletes
  // them, the listener first and the accepted connection after it.
  listener.reset();
  ASSERT_NE(served, nullptr);
  served.reset();
  client.reset();
}

TEST_F(TcpipTest, AcceptWithoutWaitingClientGivesNoneAfterTheTimeout) {
  TcpipListener listener;
  listen_on_free_port(listener);
  auto start = steady_clock::now();
  EXPECT_EQ(listener.accept(0), nullptr);
  EXPECT_LT(elapsed_ms(start), 1000);
  start = steady_clock::now();
  EXPECT_EQ(listener.accept(150), nullptr);
  // The lower bound is 10 ms under the requested 150, which leaves room for timer rounding.
  EXPECT_GE(elapsed_ms(start), 140);
}

TEST_F(TcpipTest, AcceptTakesAWaitingClientAndWaitsForALateOne) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket early;
  ASSERT_TRUE(early.connect("localhost", port));
  // The accepted connection is a temporary and closes straight away; only the fact that one was
  // waiting matters here.
  EXPECT_TRUE(eventually([&] { return listener.accept(0) != nullptr; }));

  std::thread late([&] {
    // The pause lets accept start waiting before the client appears. Returning in under 5000 ms
    // then shows that accept wakes for the client and does not sit out its time.
    std::this_thread::sleep_for(100ms);
    TcpipSocket client;
    EXPECT_TRUE(client.connect("localhost", port));
  });
  const auto start = steady_clock::now();
  EXPECT_NE(listener.accept(5000), nullptr);
  EXPECT_LT(elapsed_ms(start), 5000);
  late.join();
}

TEST_F(TcpipTest, ZeroMsReceiveGivesWhatHasArrivedWithoutWaiting) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);

  char buffer[100];
  auto start = steady_clock::now();
  // No data is reported as 0, not as a failure, even though 100 bytes were asked for.
  EXPECT_EQ(served->receive(buffer, 100, 0), 0);
  EXPECT_LT(elapsed_ms(start), 500);

  ASSERT_EQ(send_text(client, "hello"), 5);
  std::string got;
  EXPECT_TRUE(eventually([&] {
    // The clock starts afresh in each round, so the bound applies to one receive call and not to
    // the polling as a whole.
    start = steady_clock::now();
    const int n = served->receive(buffer, 100, 0);
    EXPECT_LT(elapsed_ms(start), 500);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "hello");
}

// The simulated devices poll their sockets every simulated millisecond from a
// thread without an event loop: a call must not get dearer with each call made.
TEST_F(TcpipTest, PollingCostStaysFlatOverManyCalls) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  std::thread poller([&] {
    char buffer[4];
    // Times a run of zero-wait receives. The first 5000 calls give the baseline, 30000 more let
    // any growing cost build up, and the last 5000 are compared with the baseline. With a baseline
    // of 10 ms the limit is 3 * 10 + 100 = 130 ms; the added 100 keeps a baseline of 0 usable.
    auto timed = [&](int calls) {
      const auto start = steady_clock::now();
      for (int i = 0; i < calls; ++i) served->receive(buffer, 1, 0);
      return elapsed_ms(start);
    };
    const auto first = timed(5000);
    timed(30000);
    const auto later = timed(5000);
    EXPECT_LT(later, 3 * first + 100) << "first " << first << " ms, later " << later << " ms";
  });
  poller.join();
}

TEST_F(TcpipTest, ReceiveWaitsUpToTheTimeoutForTheMissingBytes) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(send_text(client, "ab"), 2);
  // Waits until both bytes are there, so the time measured below is spent on the 6 missing ones
  // and not on the arrival of these 2.
  EXPECT_TRUE(eventually([&] { return served->size() == 2; }));

  char buffer[8] = {};
  const auto start = steady_clock::now();
  // A time-out with part of the data returns that part: 2 of the 8 bytes, after nearly the full
  // 100 ms.
  EXPECT_EQ(served->receive(buffer, 8, 100), 2);
  EXPECT_GE(elapsed_ms(start), 90);
  EXPECT_EQ(std::string(buffer, 2), "ab");
}

TEST_F(TcpipTest, PeerCloseIsSeenByIsConnectedAndByReceiveOnceInputIsUsedUp) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  auto client = std::make_unique<TcpipSocket>();
  std::unique_ptr<Connection> served = connectAndAccept(*client, listener, port);
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(send_text(*client, "ab"), 2);
  // Destroying the client closes its end after "ab" was sent, so the served side has both data and
  // an end of input to deal with.
  client.reset();

  EXPECT_TRUE(eventually([&] { return !served->isConnected(); }));
  char buffer[10];
  // isConnected already answers false here, yet the two bytes must still come out. Only the
  // receives after them fail, with or without a time to wait.
  EXPECT_EQ(served->receive(buffer, 10, 0), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  EXPECT_LT(served->receive(buffer, 10, 0), 0);
  EXPECT_LT(served->receive(buffer, 10, 100), 0);
}

// isConnected answers from the descriptor while nothing has arrived; bytes
// that have arrived must still be taken in, not lost, and leave it connected.
TEST_F(TcpipTest, IsConnectedWithBytesWaitingStaysConnectedAndKeepsThem) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  // Repeated calls on an idle connection must keep answering true before any data is sent.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(served->isConnected());
  ASSERT_EQ(send_text(client, "xyz"), 3);
  // The condition asks isConnected first and size second, so bytes that isConnected comes across
  // must still be counted afterwards.
  EXPECT_TRUE(eventually([&] { return served->isConnected() && served->size() == 3; }));
  EXPECT_TRUE(served->isConnected());
  EXPECT_EQ(receive_bytes(*served, 3), "xyz");
  EXPECT_TRUE(served->isConnected());
}

// A reply sent to a client that has gone is lost; it must not end the
// process with a broken-pipe signal.
TEST_F(TcpipTest, SendingIntoAClosedConnectionFailsQuietly) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  auto client = std::make_unique<TcpipSocket>();
  std::unique_ptr<Connection> served = connectAndAccept(*client, listener, port);
  ASSERT_NE(served, nullptr);
  client.reset();
  // The first bytes may still be taken; the peer's reset fails a later send.
  EXPECT_TRUE(eventually([&] { return send_text(*served, "reply") < 0; }));
  EXPECT_FALSE(served->isConnected());
}

TEST_F(TcpipTest, ClientSeesTheServerDropIt) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  // Deleting the accepted connection is how the server side hangs up; the client then has to learn
  // of it from receive.
  served.reset();

  char byte = 0;
  EXPECT_TRUE(eventually([&] { return client.receive(&byte, 1, 10) < 0; }));
  EXPECT_FALSE(client.isConnected());
  EXPECT_THAT(client.what(), ::testing::Not(::testing::StrEq("")));
}

TEST_F(TcpipTest, SecondClientIsServedAfterTheFirstLeftAndTheSocketReconnects) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> first = connectAndAccept(client, listener, port);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(send_text(client, "1"), 1);
  EXPECT_EQ(receive_bytes(*first, 1), "1");

  // The same TcpipSocket object is used again below, so disconnect must leave it ready for another
  // connect.
  client.disconnect();
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(eventually([&] { return !first->isConnected(); }));
  first.reset();

  std::unique_ptr<Connection> second = connectAndAccept(client, listener, port);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(send_text(client, "2"), 1);
  EXPECT_EQ(receive_bytes(*second, 1), "2");
  EXPECT_EQ(send_text(*second, "3"), 1);
  EXPECT_EQ(receive_bytes(client, 1), "3");
}

TEST_F(TcpipTest, ConnectWhileConnectedStartsANewConnection) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> first = connectAndAccept(client, listener, port);
  // Connects again without a disconnect. The old connection must be closed by this, which its
  // served end sees below, and the data sent afterwards must arrive on the new one.
  std::unique_ptr<Connection> second = connectAndAccept(client, listener, port);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(eventually([&] { return !first->isConnected(); }));
  EXPECT_EQ(send_text(client, "x"), 1);
  EXPECT_EQ(receive_bytes(*second, 1), "x");
}

TEST_F(TcpipTest, ConnectToAPortWithoutListenerFailsWithin3000Ms) {
  // The probe socket is closed again, so normally nothing listens on this port and the connection
  // is refused.
  const int port = free_port();
  TcpipSocket client;
  const auto start = steady_clock::now();
  EXPECT_FALSE(client.connect("localhost", port));
  // The bound is the 3000 ms of the case's name plus 500 ms for scheduling.
  EXPECT_LT(elapsed_ms(start), 3500);
  EXPECT_FALSE(client.isConnected());
  EXPECT_THAT(client.what(), ::testing::Not(::testing::StrEq("")));
  char byte = 0;
  EXPECT_LT(client.receive(&byte, 1, 0), 0);
}

TEST_F(TcpipTest, NeverConnectedSocketFailsQuietly) {
  TcpipSocket client;
  // Known contents, so the last check can tell whether a failing or empty receive wrote into the
  // buffer.
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(client.isConnected());
  EXPECT_LT(client.send(buffer, 4), 0);
  EXPECT_LT(client.receive(buffer, 4, 0), 0);
  EXPECT_EQ(client.size(), 0);
  // None of these four calls has a connection to work on; they must return without a crash and
  // without a Qt message, which TearDown checks.
  client.ungetc('x');
  client.flush();
  client.clear();
  client.disconnect();
  // A size of zero or less gives 0 even without a connection, while the receive of 4 bytes above
  // fails.
  EXPECT_EQ(client.receive(buffer, -3, 0), 0);
  EXPECT_EQ(client.receive(buffer, 0, 0), 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(TcpipTest, SetBaudrateOnlyStoresTheRate) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  EXPECT_EQ(client.baudrate(), 0);
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  EXPECT_TRUE(client.setBaudrate(9600));
  EXPECT_EQ(client.baudrate(), 9600);
  char byte = 0;
  // The peer waits 50 ms and gets nothing, so setting the rate sent no bytes.
  EXPECT_EQ(served->receive(&byte, 1, 50), 0);
}

TEST_F(TcpipTest, NegativeSizesReadAndSendNothing) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(send_text(client, "q"), 1);
  EXPECT_TRUE(eventually([&] { return served->size() == 1; }));
  char byte = 0;
  // A negative size must not take the waiting byte; the read at the end still finds "q" and
  // nothing of "zz" before it.
  EXPECT_EQ(served->receive(&byte, -1, 0), 0);
  EXPECT_EQ(client.send("zz", -2), 0);
  EXPECT_EQ(receive_bytes(*served, 1), "q");
}

TEST_F(TcpipTest, ClearDropsEverythingThatHasArrived) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(send_text(client, std::string(600, 'x')), 600);
  // All 600 bytes must have arrived before clear, because later ones would not be dropped and
  // would turn up in front of "z".
  EXPECT_TRUE(eventually([&] { return served->size() == 600; }));
  served->clear();
  EXPECT_EQ(served->size(), 0);
  ASSERT_EQ(send_text(client, "z"), 1);
  EXPECT_EQ(receive_bytes(*served, 1), "z");
}

// A peer that sends far more than is read: the connection holds a bounded
// amount, the rest waits in the kernel, and every byte still arrives in
// order once it is read.
TEST_F(TcpipTest, APeerThatSendsMoreThanIsReadFillsABoundedBuffer) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  constexpr int kTotal = 16 * 1024 * 1024;
  // Atomic because this thread reads it while the flooding thread is still adding to it.
  std::atomic<int> sent{0};
  std::thread flood([&client, &sent] {
    std::string block(64 * 1024, '\0');
    for (int at = 0; at < kTotal; at += static_cast<int>(block.size())) {
      // Each byte is its position in the stream modulo 251. A block of 65536 bytes is no multiple
      // of 251 (the remainder is 25), so the second block starts at 25 and not at 0, and a lost or
      // swapped block breaks the pattern.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at + i) % 251);
      if (send_text(client, block) != static_cast<int>(block.size())) return;
      sent += static_cast<int>(block.size());
    }
  });
  // Each look takes in what has arrived, up to what the connection holds.
  int most = 0;
  // Looks at size until the peer has got rid of at least 1 MiB. That is well past the 64 KiB the
  // connection may hold, so an unbounded buffer would have had the chance to grow beyond it.
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, served->size());
    return sent.load() >= 1024 * 1024;
  }));
  most = std::max(most, served->size());
  EXPECT_LE(most, 64 * 1024);
  std::vector<char> buffer(64 * 1024);
  int received = 0;
  bool inOrder = true;
  // The deadline ends the reading loop if bytes are missing, and the count below then reports the
  // shortfall.
  const auto end = steady_clock::now() + 20s;
  while (received < kTotal && steady_clock::now() < end) {
    const int n = served->receive(buffer.data(), static_cast<int>(buffer.size()), 20);
    if (n < 0) break;
    // Both sides are cast to char alike, so values above 127 compare equal whether char is signed
    // or not. Once inOrder is false it stays false.
    for (int i = 0; i < n; ++i) inOrder = inOrder && buffer[i] == static_cast<char>((received + i) % 251);
    received += n;
  }
  // Joined after the reading loop, because the sender needs the reader to make room before it can
  // finish 16 MiB.
  flood.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(inOrder);
}

TEST_F(TcpipTest, UngetcByteIsReadNext) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  ASSERT_EQ(send_text(client, "bc"), 2);
  EXPECT_EQ(receive_bytes(*served, 1), "b");
  // Puts back a byte other than the "b" just read, so "ac" shows that the given byte is used and
  // that it comes before the waiting "c".
  served->ungetc('a');
  EXPECT_EQ(receive_bytes(*served, 2), "ac");
}

TEST_F(TcpipTest, AcceptedConnectionOutlivesItsListener) {
  auto listener = std::make_unique<TcpipListener>();
  const int port = listen_on_free_port(*listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, *listener, port);
  ASSERT_NE(served, nullptr);
  // The connection must not depend on the listener that made it; data sent after this point still
  // has to arrive.
  listener.reset();
  EXPECT_TRUE(served->isConnected());
  EXPECT_EQ(send_text(client, "still"), 5);
  EXPECT_EQ(receive_bytes(*served, 5), "still");
}

TEST_F(TcpipTest, ListenerKeepsItsFirstPortAndABusyPortIsRefused) {
  TcpipListener listener;
  // The texts of a listener that has not been used yet.
  EXPECT_STREQ(listener.what(), "no error.");
  EXPECT_STREQ(listener.name(), "unknown");
  const int port = listen_on_free_port(listener);
  // A second listen on an active listener is refused even for a free port. The rival's failure on
  // the first port then shows that the listener still holds it.
  EXPECT_FALSE(listener.listen(free_port()));

  TcpipListener rival;
  EXPECT_FALSE(rival.listen(port));
  // Closing gives the port back: the rival, refused a moment ago, can now take it, and accept on
  // the closed listener gives none.
  listener.close();
  EXPECT_TRUE(rival.listen(port));
  EXPECT_EQ(listener.accept(0), nullptr);
}

TEST_F(TcpipTest, ClosedListenerDropsClientsNotYetAccepted) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  // Succeeds although nobody calls accept, since the kernel finishes the handshake and keeps the
  // connection queued.
  ASSERT_TRUE(client.connect("localhost", port));
  listener.close();
  EXPECT_EQ(listener.accept(0), nullptr);
  char byte = 0;
  EXPECT_TRUE(eventually([&] { return client.receive(&byte, 1, 10) < 0; }));
}

// A device port must not be reachable from the network.
TEST_F(TcpipTest, ListenerIsNotReachableThroughOtherLocalAddresses) {
  in_addr other{};
  bool found = false;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
      // Entries may have no address at all, and those of other families must be passed over before
      // the cast to an IPv4 address.
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
      other = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
      found = (ntohl(other.s_addr) >> 24) != 127;
    }
    ::freeifaddrs(interfaces);
  }
  if (!found) GTEST_SKIP() << "no IPv4 address besides loopback";

  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = other;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Uses the listener's port but a non-loopback address of the same machine. It fails as long as
  // the listener is bound to loopback only.
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
  EXPECT_EQ(listener.accept(0), nullptr);
}

// Each call hands the socket between threads; a cost that grew with the
// number of calls would show here long before it stalled a simulation.
TEST_F(TcpipTest, ManyZeroMsPollsStayCheapInEveryThread) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  // One round makes three calls that must all find nothing new. A failed ASSERT leaves just this
  // lambda.
  auto poll_many = [&] {
    char byte = 0;
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(served->receive(&byte, 1, 0), 0);
      ASSERT_TRUE(served->isConnected());
      ASSERT_EQ(listener.accept(0), nullptr);
    }
  };
  const auto start = steady_clock::now();
  // Runs in this thread, then in another, then here again, so the sockets change threads twice.
  // That makes 3 * 5000 * 3 = 45000 calls, and the limit of 20000 ms allows about 0.44 ms for
  // each.
  poll_many();
  std::thread other(poll_many);
  other.join();
  poll_many();
  EXPECT_LT(elapsed_ms(start), 20000);
  EXPECT_EQ(send_text(client, "end"), 3);
  EXPECT_EQ(receive_bytes(*served, 3), "end");
}

// ---- accepted sockets: the peer's pace never holds the caller -------------

// A peer that has only stopped sending still reads: the served side sees the
// end of input, and its replies still arrive.
TEST_F(TcpipTest, RepliesStillReachAPeerThatOnlyStoppedSending) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  // The client's own descriptor is Qt's; a raw peer shows the half close.
  tarn_test::RawClientOf<std::string> raw(port);
  ASSERT_TRUE(raw.connected());
  std::unique_ptr<Connection> half;
  ASSERT_TRUE(eventually([&] { return (half = listener.accept(0)) != nullptr; }));
  ASSERT_TRUE(raw.send("PP\n"));
  // Closes only the sending direction, so the served side reads an end of input while the raw peer
  // can still receive.
  ASSERT_EQ(::shutdown(raw.fd(), SHUT_WR), 0);

  // isConnected turns false at the end of input, but the three bytes can still be read and a reply
  // can still be sent.
  EXPECT_TRUE(eventually([&] { return !half->isConnected(); }));
  EXPECT_EQ(receive_bytes(*half, 3), "PP\n");
  char byte = 0;
  EXPECT_LT(half->receive(&byte, 1, 0), 0);
  EXPECT_EQ(send_text(*half, "reply"), 5);
  half.reset();  // closes once the reply has gone
  std::string got;
  char buffer[16];
  ssize_t n;
  while ((n = ::recv(raw.fd(), buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  // The last recv gave 0, an orderly end of the stream; a reset connection would have given -1.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "reply");
}

// A peer that never reads: every send returns at once; once the queue is
// full, whole sends are refused (0) and the connection stays. What the peer
// then reads is exactly the sends that were taken, in order, none cut.
TEST_F(TcpipTest, SendsToAPeerThatDoesNotReadNeverWaitAndAreTakenOrRefusedWhole) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  const int raw = tarn_test::connect_small_reader(port);
  ASSERT_GE(raw, 0);
  std::unique_ptr<Connection> served;
  ASSERT_TRUE(eventually([&] { return (served = listener.accept(0)) != nullptr; }));

  // Replies of a full scan's size, each made of its own number.
  constexpr int kReplies = 2000;
  // 2000 replies of 3400 bytes make 6.8 million bytes, meant to be more than the queue and the
  // kernel take while the peer reads nothing.
  constexpr size_t kReplySize = 3400;
  std::string expected;
  int refused = 0;
  long slowest = 0;
  for (int i = 0; i < kReplies; ++i) {
    // Neighbouring replies differ in their letter, which runs through 50 characters from 'A' and
    // then starts again, so a dropped or misplaced reply changes the stream.
    const std::string reply(kReplySize, static_cast<char>('A' + i % 50));
    const auto start = steady_clock::now();
    const int n = send_text(*served, reply);
    slowest = std::max(slowest, elapsed_ms(start));
    // Any other count would mean that a reply was cut, and the peer would then read half a
    // message.
    ASSERT_TRUE(n == static_cast<int>(kReplySize) || n == 0) << n;
    if (n == 0) {
      ++refused;
    } else {
      // Only the sends that were taken are collected, which makes this the exact stream the peer
      // should read later.
      expected += reply;
    }
  }
  // A wait for the peer would take the write-out time of 3000 ms.
  EXPECT_LT(slowest, 1000);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(served->isConnected());

  // Reading now lets the queue out.
  std::string got;
  char buffer[65536];
  const auto end = steady_clock::now() + 10s;
  while (got.size() < expected.size() && steady_clock::now() < end) {
    served->flush();
    // Must not block: the same thread also calls flush, and a waiting recv would keep it from
    // sending the rest of the queue.
    const ssize_t n = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == expected);
  // And the connection serves on.
  EXPECT_EQ(send_text(*served, "next"), 4);
  std::string next;
  EXPECT_TRUE(eventually([&] {
    const ssize_t n = ::recv(raw, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) next.append(buffer, static_cast<size_t>(n));
    return next == "next";
  }));
  ::close(raw);
}

// ---- interrupt --------------------------------------------------------------

struct Blocked {
  const char* name;
  // Starts the blocking call on a connected client and gives its result.
  int (*call)(TcpipSocket& client);
};

void PrintTo(const Blocked& c, std::ostream* os) { *os << c.name; }

class TcpipInterruptTest : public TcpipTest, public ::testing::WithParamInterface<Blocked> {};

// Another thread's interrupt ends the call within 100 ms, and every later
// call fails until the next connect, which works again.
TEST_P(TcpipInterruptTest, EndsTheCallAtOnceAndLastsUntilTheNextConnect) {
  TcpipListener listener;
  const int port = listen_on_free_port(listener);
  TcpipSocket client;
  std::unique_ptr<Connection> served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);

  std::atomic<bool> entered{false};
  // -1 means that the call has not returned yet; afterwards it holds the time since start in
  // milliseconds.
  std::atomic<long> returnedAt{-1};
  int result = 0;
  const auto start = steady_clock::now();
  std::thread caller([&] {
    entered = true;
    result = GetParam().call(client);
    returnedAt = elapsed_ms(start);
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::this_thread::sleep_for(200ms);  // well inside the call
  // Had the call already returned, the interrupt would have ended nothing and the timing below
  // would mean little.
  EXPECT_EQ(returnedAt.load(), -1) << "the call did not block";
  // Taken before interrupt is called, so the 100 ms also cover the time that interrupt itself
  // needs.
  const long interruptedAt = elapsed_ms(start);
  client.interrupt();
  caller.join();
  EXPECT_LT(result, 0);
  EXPECT_LT(returnedAt.load() - interruptedAt, 100);
  EXPECT_STREQ(client.what(), "interrupted.");

  char byte = 0;
  // The interrupted state lasts: a zero-wait receive now gives a negative result, not the 0 of an
  // idle connection. The failures here must also leave the text "interrupted." in place.
  EXPECT_LT(client.receive(&byte, 1, 0), 0);
  EXPECT_LT(send_text(client, "x"), 0);
  EXPECT_FALSE(client.isConnected());
  EXPECT_STREQ(client.what(), "interrupted.");

  served.reset();
  // Connecting again ends the interrupted state; data passes once more and what no longer gives
  // the old text.
  served = connectAndAccept(client, listener, port);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(send_text(client, "y"), 1);
  EXPECT_EQ(receive_bytes(*served, 1), "y");
  EXPECT_STRNE(client.what(), "interrupted.");
}

INSTANTIATE_TEST_SUITE_P(Calls, TcpipInterruptTest,
                         ::testing::Values(Blocked{"Receive",
                                                   [](TcpipSocket& client) {
                                                     char byte = 0;
                                                     // Nothing is sent to the client, so the receive
                                                     // would wait its full 5000 ms, far longer than the
                                                     // 200 ms before the interrupt.
                                                     return client.receive(&byte, 1, 5000);
                                                   }},
                                           // The peer reads nothing: the send waits for room.
                                           Blocked{"Send",
                                                   [](TcpipSocket& client) {
                                                     const std::string block(1024 * 1024, 'x');
                                                     // Sends 1 MiB blocks until one is not taken whole,
                                                     // which happens once the buffers are full and the
                                                     // waiting send is interrupted. A failure is passed
                                                     // on as it is, and a short count becomes -1.
                                                     for (;;) {
                                                       const int n = send_text(client, block);
                                                       if (n != static_cast<int>(block.size()))
                                                         return n < 0 ? n : -1;
                                                     }
                                                   }}),
                         [](const ::testing::TestParamInfo<Blocked>& info) { return info.param.name; });

// A connect that waits for a peer that does not answer (a listener whose
// queue is full drops the handshake) ends at an interrupt too.
TEST_F(TcpipTest, InterruptEndsAConnectInProgress) {
  const int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 keeps the accept queue as short as the kernel allows, and nothing here ever
  // accepts from it.
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Fill the accept queue; later handshakes are dropped.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even when its handshake is left unanswered. The
    // descriptors stay open to keep the queue full until the test is over.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  // Gives the queued handshakes time to settle before the client tries its own.
  std::this_thread::sleep_for(50ms);

  TcpipSocket client;
  std::atomic<long> returnedAt{-1};
  bool connected = true;
  const auto start = steady_clock::now();
  std::thread caller([&] {
    connected = client.connect("127.0.0.1", ntohs(address.sin_port));
    returnedAt = elapsed_ms(start);
  });
  std::this_thread::sleep_for(200ms);
  // Read before the interrupt: if connect has already returned, the queue did not hold it up and
  // there is nothing to interrupt.
  const bool blocked = returnedAt.load() == -1;
  const long interruptedAt = elapsed_ms(start);
  client.interrupt();
  caller.join();
  for (int fd : queued) ::close(fd);
  ::close(full);
  // Skips only after the thread is joined and the descriptors are closed, so leaving here drops
  // nothing that is still in use.
  if (!blocked) GTEST_SKIP() << "the kernel took the connection at once";
  EXPECT_FALSE(connected);
  EXPECT_LT(returnedAt.load() - interruptedAt, 100);
  EXPECT_STREQ(client.what(), "interrupted.");
}

}  // namespace
