/*
 * Checks line reading and input draining first against a connection that plays back scripted bytes
 * from memory, then checks line reading again over a pseudo-terminal and a loopback TCP socket.
 * The scripted connection logs the timeout of each receive, so the tests can tell how often and
 * for how long the functions would wait without really waiting. Its give-back and its end result
 * drive the cases of overlong lines, silence and failure. The real connections get the same ninety
 * characters, so both runs expect the split into 81 and 9.
 */
#include "ConnectionUtils.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Connection.h"
#include "SerialDevice.h"
#include "TcpipListener.h"
#include "TcpipSocket.h"

namespace {

using ::testing::Each;
using ::testing::Eq;

// Hands out scripted bytes one receive at a time; once they are used up every
// receive gives end_result (0 for silence, -1 for a failure).
class ScriptedConnection : public tarn::Connection {
 public:
  ScriptedConnection(std::string bytes, int end_result)
      : input_(bytes.begin(), bytes.end()), end_result_(end_result) {}

  const char* what() override { return "scripted"; }
  bool connect(const char*, long) override { return true; }
  void disconnect() override {}
  bool setBaudrate(long) override { return true; }
  long baudrate() override { return 0; }
  bool isConnected() override { return true; }
  int send(const char*, int size) override { return size; }
  // The timeout is logged ahead of the early returns, so calls that deliver nothing count too.
  // end_result_ comes only from a call that finds the script already empty, not from the one that
  // takes its last byte.
  int receive(char* data, int size, int timeout) override {
    timeouts.push_back(timeout);
    if (size <= 0) return 0;
    if (input_.empty()) return end_result_;
    int n = 0;
    while (n < size && !input_.empty()) {
      data[n++] = input_.front();
      input_.pop_front();
    }
    return n;
  }
  int size() override { return static_cast<int>(input_.size()); }
  void flush() override {}
  void clear() override { input_.clear(); }
  // A byte given back goes to the front, so the next receive delivers it before the rest of the
  // script.
  void ungetc(int ch) override { input_.push_front(static_cast<char>(ch)); }

  std::vector<int> timeouts;

 private:
  std::deque<char> input_;
  int end_result_;
};

TEST(IsLineEndTest, OnlyLineFeedAndCarriageReturnEndALine) {
  // The range takes in 128 to 255, which turn negative where char is signed and must not pass for
  // line ends.
  for (int value = 0; value < 256; ++value) {
    EXPECT_EQ(tarn::is_line_end(static_cast<char>(value)), value == 10 || value == 13) << value;
  }
}

struct Line {
  // Length of the line without its end, 0 for an empty line, -1 when silence or a failure comes
  // before the first character.
  int result;
  std::string text;
};

struct ReadLineCase {
  const char* name;
  std::string input;
  int end_result;
  // Counts the terminating zero, so 82 leaves room for 81 characters.
  int size;
  std::vector<Line> lines;  // consecutive read_line calls
};

// Names the case in test listings.
void PrintTo(const ReadLineCase& c, std::ostream* os) { *os << c.name; }

class ReadLineTest : public ::testing::TestWithParam<ReadLineCase> {};

TEST_P(ReadLineTest, GivesTheScriptedLines) {
  const ReadLineCase& c = GetParam();
  ScriptedConnection connection(c.input, c.end_result);
  for (size_t i = 0; i < c.lines.size(); ++i) {
    // Eight spare bytes behind the stated size, filled with '#', make a write past the end show up
    // without corrupting memory.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 8, '#');
    const int result = tarn::read_line(connection, buffer.data(), c.size, 25);
    EXPECT_EQ(result, c.lines[i].result) << "line " << i;
    // A result of -1 counts as nothing stored, so the terminating zero is then expected at
    // buffer[0].
    const size_t stored = result > 0 ? static_cast<size_t>(result) : 0;
    EXPECT_EQ(std::string(buffer.data(), stored), c.lines[i].text) << "line " << i;
    EXPECT_EQ(buffer[stored], '\0') << "line " << i;
    EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << "written past the size";
  }
  EXPECT_THAT(connection.timeouts, Each(Eq(25)));
}

const std::string ninety = [] {
  std::string text;
  // Runs from '!' (33) to 'z' (33 + 89 = 122): no line end among them and no character twice, so a
  // lost or repeated one is noticed.
  for (int i = 0; i < 90; ++i) text.push_back(static_cast<char>('!' + i));
  return text;
}();

// "abc\n" shows the boundary. With size 4 the three characters and the zero fit, the line feed is
// consumed and the next call meets silence. With size 3 only "ab" fits, and 'c' is kept for the
// next call, which gives 1. "QT\r\n" yields an extra empty line because the carriage return has
// already ended the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    ::testing::Values(
        ReadLineCase{"NinetyCharactersInto82Bytes", ninety + "\n", 0, 82,
                     {{81, ninety.substr(0, 81)}, {9, ninety.substr(81)}, {-1, ""}}},
        ReadLineCase{"Silence", "", 0, 82, {{-1, ""}}},
        ReadLineCase{"TwoCharactersThenSilence", "ab", 0, 82, {{2, "ab"}, {-1, ""}}},
        ReadLineCase{"TwoCharactersThenFailure", "ab", -1, 82, {{2, "ab"}, {-1, ""}}},
        ReadLineCase{"LoneLineFeed", "\n", 0, 82, {{0, ""}, {-1, ""}}},
        ReadLineCase{"LoneCarriageReturn", "\r", 0, 82, {{0, ""}}},
        ReadLineCase{"CarriageReturnLineFeed", "QT\r\n", 0, 82, {{2, "QT"}, {0, ""}, {-1, ""}}},
        ReadLineCase{"ZeroByteIsStored", std::string("a\0b\n", 4), 0, 82,
                     {{3, std::string("a\0b", 3)}}},
        ReadLineCase{"LineThatFitsExactly", "abc\n", 0, 4, {{3, "abc"}, {-1, ""}}},
        ReadLineCase{"LineOneTooLong", "abc\n", 0, 3, {{2, "ab"}, {1, "c"}, {-1, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadLineSizeTest, SizeBelowOneReadsAndWritesNothing) {
  ScriptedConnection connection("abc\n", 0);
  char buffer[2] = {'#', '#'};
  EXPECT_EQ(tarn::read_line(connection, buffer, 0, 10), 0);
  EXPECT_EQ(tarn::read_line(connection, buffer, -4, 10), 0);
  // An empty log means receive was not even called.
  EXPECT_TRUE(connection.timeouts.empty());
  EXPECT_EQ(buffer[0], '#');
}

TEST(SkipInputTest, DropsInputUntilSilenceWaitingThePerReadTimeout) {
  ScriptedConnection connection("abc", 0);
  EXPECT_EQ(tarn::skip_input(connection, 30, 100), 0);
  EXPECT_EQ(connection.size(), 0);
  // Three bytes taken one at a time, plus the silent receive that ends the loop. The 30 goes
  // unused because the per-read timeout is above zero.
  EXPECT_EQ(connection.timeouts, (std::vector<int>{100, 100, 100, 100}));
}

TEST(SkipInputTest, UsesTheFirstTimeoutWhenThePerReadOneIsNotAboveZero) {
  ScriptedConnection connection("ab", 0);
  EXPECT_EQ(tarn::skip_input(connection, 30, 0), 0);
  EXPECT_EQ(connection.timeouts, (std::vector<int>{30, 30, 30}));
}

TEST(SkipInputTest, StopsAtAFailureAndGivesItsResult) {
  ScriptedConnection connection("ab", -1);
  EXPECT_EQ(tarn::skip_input(connection, 30, 5), -1);
  EXPECT_EQ(connection.timeouts.size(), 3u);
}

// The same lines over the real connections: the long line's last byte goes
// back into the port's or the socket's own give-back.
void expect_scip_lines(tarn::Connection& connection) {
  char buffer[82];
  EXPECT_EQ(tarn::read_line(connection, buffer, 82, 1000), 81);
  EXPECT_EQ(std::string(buffer), ninety.substr(0, 81));
  EXPECT_EQ(tarn::read_line(connection, buffer, 82, 1000), 9);
  EXPECT_EQ(std::string(buffer), ninety.substr(81));
  // The carriage return ended the line before, so the line feed alone gives 0. The last call is
  // meant to run out its timeout, hence the short one.
  EXPECT_EQ(tarn::read_line(connection, buffer, 82, 1000), 0);
  EXPECT_EQ(tarn::read_line(connection, buffer, 82, 30), -1);
}

TEST(ReadLineEndToEndTest, SerialPort) {
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  {
    // The inner block destroys the device while both ends of the pseudo-terminal are still open.
    tarn::SerialDevice device;
    ASSERT_TRUE(device.connect(name, 115200));
    const std::string bytes = ninety + "\r\n";
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    expect_scip_lines(device);
  }
  ::close(master);
  ::close(slave);
}

TEST(ReadLineEndToEndTest, TcpSocket) {
  tarn::TcpipListener listener;
  int port = 0;
  for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
    // Binding to port 0 lets the system pick a free port, which getsockname reads back and close
    // releases for the listener. Another process may take it in between, so up to ten picks are
    // tried.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    if (listener.listen(ntohs(address.sin_port))) port = ntohs(address.sin_port);
  }
  ASSERT_NE(port, 0);
  tarn::TcpipSocket client;
  // The system completes the handshake for a listening socket, so the client can connect before
  // accept runs and one thread is enough.
  ASSERT_TRUE(client.connect("localhost", port));
  std::unique_ptr<tarn::Connection> served = listener.accept(3000);
  ASSERT_NE(served, nullptr);
  const std::string bytes = ninety + "\r\n";
  ASSERT_EQ(served->send(bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  expect_scip_lines(client);
}

}  // namespace
