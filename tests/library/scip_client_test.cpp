/*
 * Drives ScipClient over a scripted connection and checks what it decodes, what it sends, how long
 * it waits and which text what() gives afterwards. Reply bytes are either queued with feed or
 * produced by a respond function that answers what the client sends; the connection's records,
 * such as sent, rates and waited_ms, then show what the client did. ScipClientTest owns the
 * connection and the client, Handshake puts a sensor with its own bit rate behind them, and
 * Parameters a PP reply. The client remembers laser and capture state between calls, so the order
 * of calls within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ScipClient.h"
#include "log.h"
#include "scip_fake.h"

namespace {

using tarn::ScipClient;
using tarn::SensorParameter;
using tarn::scip_fake::checked;
using tarn::scip_fake::encode;
using tarn::scip_fake::FakeSensor;
using tarn::scip_fake::scan_reply;
using tarn::scip_fake::ScriptedConnection;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class ScipClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first message opens the file; keep it out of the build tree.
    tarn::set_log_file((::testing::TempDir() + "scip_client_test_log.txt").c_str());
    connection.open = true;
    client.setConnection(&connection);
  }

  // Standard error while f runs; write_log sends every message there too.
  template <typename F>
  std::string logOf(F f) {
    ::testing::internal::CaptureStderr();
    // Some callers drop the returned text and use this only to keep expected log messages out of
    // the test output.
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared before the client, which holds a pointer to it, so that it is destroyed after the
  // client.
  ScriptedConnection connection;
  ScipClient client;
};

// --- encodings -------------------------------------------------------------

TEST(ScipEncoding, DecodeTakesSixBitsPerCharacterMostSignificantFirst) {
  // Each character stands for its code minus 0x30. "0CB" is 0, 19, 18, so 19 * 64 + 18 = 1234;
  // "1GP" is 1, 23, 32, so 4096 + 23 * 64 + 32 = 5600.
  EXPECT_EQ(ScipClient::decode("0CB", 3), 1234);
  EXPECT_EQ(ScipClient::decode("1GP", 3), 5600);
  EXPECT_EQ(ScipClient::decode("001", 3), 1);
  EXPECT_EQ(ScipClient::decode("00?X", 4), 1000);
  // 'o' is 0x6F, which gives 63, the largest digit; two of them make 63 * 64 + 63 = 4095.
  EXPECT_EQ(ScipClient::decode("oo", 2), 4095);
  EXPECT_EQ(ScipClient::decode("", 0), 0);
}

TEST(ScipEncoding, CheckCharacterIsLowSixBitsOfTheSumPlus0x30) {
  // Two '0' add up to 0x60; the low six bits are 0x20, and adding 0x30 gives 0x50, which is 'P'.
  EXPECT_TRUE(ScipClient::checkSum("00", 2, 'P', false));
  EXPECT_TRUE(ScipClient::checkSum("99", 2, 'b', false));
  EXPECT_TRUE(ScipClient::checkSum("03", 2, 'S', false));
  EXPECT_TRUE(ScipClient::checkSum("0E", 2, 'e', false));
  EXPECT_TRUE(ScipClient::checkSum("", 0, '0', false));
  EXPECT_FALSE(ScipClient::checkSum("00", 2, 'X', false));
}

TEST_F(ScipClientTest, FailingVerboseCheckLogsTheCoveredBytesAndCount) {
  EXPECT_EQ(logOf([] { EXPECT_FALSE(ScipClient::checkSum("0CB", 3, 'a', true)); }),
            "checksum error!\n0CB, 3\n");
  // With the last argument false the same kind of failure returns false but logs nothing.
  EXPECT_EQ(logOf([] { EXPECT_FALSE(ScipClient::checkSum("00", 2, 'X', false)); }), "");
}

// --- scan replies ----------------------------------------------------------

TEST_F(ScipClientTest, GdExampleGivesZerosBelowTheFirstStepThenTheDistances) {
  // The echo names steps 44 to 45 with cluster 1, "00P" is the status with its check character,
  // "00?X" the time stamp 15 * 64 + 40 = 1000, and "0CB1GP" the two distances. The empty line
  // closes the reply.
  connection.feed("GD0044004501\n00P\n00?Xg\n0CB1GPm\n\n");
  std::vector<long> data;
  long timestamp = 0;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp));
  EXPECT_EQ(timestamp, 1000);
  // The vector is indexed by step number from 0, so a scan that ends at step 45 has 46 entries
  // although only two values were sent.
  ASSERT_EQ(data.size(), 46u);
  EXPECT_EQ(std::vector<long>(data.begin(), data.begin() + 44), std::vector<long>(44, 0));
  EXPECT_EQ(data[44], 1234);
  EXPECT_EQ(data[45], 5600);
  // A successful read still leaves this text behind, so the return value, not what(), tells
  // whether the read worked.
  EXPECT_STREQ(client.what(), "no response.");
  // The closing empty line was already there, so the client had no reason to wait for more.
  EXPECT_EQ(connection.waited_ms, 0);
}

TEST_F(ScipClientTest, FirstLineIsAwaitedASecondAndLaterOnesATenth) {
  std::vector<long> data;
  // Nothing was fed, so the whole wait is the one for the echo line.
  EXPECT_FALSE(client.receiveCaptureData(data, nullptr));
  EXPECT_EQ(connection.waited_ms, 1000);

  // Without its empty line the reply ends when nothing more comes.
  connection.waited_ms = 0;
  connection.feed("GD0044004501\n00P\n00?Xg\n0CB1GPm\n");
  EXPECT_TRUE(client.receiveCaptureData(data, nullptr));
  EXPECT_EQ(connection.waited_ms, 100);
}

TEST_F(ScipClientTest, BadDataCheckCharacterIsLoggedAndEndsOnInputAlreadyThere) {
  // The right check character for "0CB1GP" is 'm'; 'n' is one off.
  connection.feed("GD0044004501\n00P\n00?Xg\n0CB1GPn\n\n");
  std::vector<long> data;
  const std::string log = logOf([&] { EXPECT_FALSE(client.receiveCaptureData(data, nullptr)); });
  // Two messages come from one bad line: checkSum logs the six covered bytes and their count, then
  // the reader logs the whole line with its check character.
  EXPECT_EQ(log, "checksum error!\n0CB1GP, 6\nchecksum error: 0CB1GPn\n");
  EXPECT_STREQ(client.what(), "capture fail.");
  // Distances from a line that fails its check do not reach the caller; the vector is left empty.
  EXPECT_TRUE(data.empty());
}

TEST_F(ScipClientTest, AfterABadLineNothingMoreIsAwaited) {
  // There is no closing empty line here. After a good line that would cost 100 ms of waiting, but
  // after a bad one the client takes only what has already arrived.
  connection.feed("GD0044004501\n00P\n00?Xg\n0CB1GPn\n");
  std::vector<long> data;
  logOf([&] { EXPECT_FALSE(client.receiveCaptureData(data, nullptr)); });
  EXPECT_STREQ(client.what(), "capture fail.");
  EXPECT_EQ(connection.waited_ms, 0);
}

TEST_F(ScipClientTest, BadLineResetsAndAnEchoAlreadyWaitingIsReadInFull) {
  std::vector<long> values = {1234, 5600};
  // The status "00" needs 'P', so 'Q' spoils the first reply at its second line. The complete
  // reply behind it is then read from its echo within the same call.
  connection.feed("GD0044004501\n00Q\n" + scan_reply("GD0044004501", "00", 7, values));
  std::vector<long> data;
  long timestamp = 0;
  logOf([&] { EXPECT_TRUE(client.receiveCaptureData(data, &timestamp)); });
  EXPECT_EQ(timestamp, 7);
  EXPECT_EQ(data.size(), 46u);
  // The text of the spoiled reply remains although the call succeeded with the second one.
  EXPECT_STREQ(client.what(), "invalid packet.");
}

struct ClusterCase {
  const char* name;
  const char* echo;
  std::vector<long> values;
  bool ok;
  // Compared on failure too, since a wrong count leaves the decoded steps in the vector.
  std::vector<long> expected;
};

// Names the case in test listings.
void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

class ScanClusters : public ScipClientTest, public ::testing::WithParamInterface<ClusterCase> {};

// Unlike a bad check character, a wrong number of values does not empty the vector: the call
// fails, but what was decoded stays there.
TEST_P(ScanClusters, EveryValueFillsItsClusterAndTheCountDecides) {
  const ClusterCase& c = GetParam();
  connection.feed(scan_reply(c.echo, "00", 0, c.values));
  std::vector<long> data;
  EXPECT_EQ(client.receiveCaptureData(data, nullptr), c.ok);
  EXPECT_EQ(data, c.expected);
  EXPECT_STREQ(client.what(), c.ok ? "no response." : "capture fail.");
}

// "GD0000001002" covers steps 0 to 10 in clusters of two. Six values give twelve copies for eleven
// entries, so the last copy is cut and the read fails. "GD0002000401" needs entries 0 to 4, but
// two values after two zeros make only four.
INSTANTIATE_TEST_SUITE_P(
    ScipClient, ScanClusters,
    ::testing::Values(
        ClusterCase{"FiveValuesOfTwoFillTenSteps",
                    "GD0000000902",
                    {1, 2, 3, 4, 5},
                    true,
                    {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
        ClusterCase{"TwelveCopiesForElevenStepsFailAndAreCut",
                    "GD0000001002",
                    {1, 2, 3, 4, 5, 6},
                    false,
                    {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6}},
        ClusterCase{"ClusterZeroCountsAsOne", "GD0002000300", {7, 8}, true, {0, 0, 7, 8}},
        ClusterCase{"MissingValueFails", "GD0002000401", {7, 8}, false, {0, 0, 7, 8}}),
    [](const ::testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

// The first data line holds five characters, so "0C" has to wait for the 'B' that opens the next
// line. The check character between them must not slip into the value.
TEST_F(ScipClientTest, ValueSplitOverTwoDataLinesDecodesAsOne) {
  // 1234 as "0CB" split after "0C".
  connection.feed("GD0000000201\n00P\n" + checked(encode(9, 4)) + checked("0010C") +
                  checked("B1GP") + "\n");
  std::vector<long> data;
  long timestamp = 0;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp));
  EXPECT_EQ(timestamp, 9);
  EXPECT_THAT(data, ElementsAre(1, 1234, 5600));
}

TEST_F(ScipClientTest, FourCharacterTimeStampLineDecodesAllFour) {
  // "00?" and its check character "O": four characters, all of them decoded.
  connection.feed("GD0000000001\n00P\n" + checked("00?") + checked("0CB") + "\n");
  std::vector<long> data;
  long timestamp = 0;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp));
  // That is 960 + 31 = 991: the last character serves as the check of the first three and also as
  // the lowest digit of the time stamp.
  EXPECT_EQ(timestamp, ((15 * 64) + ('O' - 0x30)));
  EXPECT_THAT(data, ElementsAre(1234));
}

TEST_F(ScipClientTest, FullScanOf1081StepsSpansLinesOf64Characters) {
  std::vector<long> values;
  // The values run from 0 to 39960, so no two steps are equal and a lost or shifted value would
  // show.
  for (int step = 0; step <= 1080; ++step) values.push_back((step * 37) % 60000);
  // 1081 values take 3243 characters, which is 50 lines of 64 and one of 43. As 64 is not a
  // multiple of three, values are split at line ends along the way.
  connection.feed(scan_reply("GD0000108001", "00", 123456, values));
  std::vector<long> data;
  long timestamp = 0;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp));
  EXPECT_EQ(timestamp, 123456);
  EXPECT_EQ(data, values);
}

TEST_F(ScipClientTest, TwoCharacterValuesOfGs) {
  // The last argument encodes two characters per value, and 4095 is the largest number that fits.
  // A reader that kept to three characters would merge neighbouring values.
  connection.feed(scan_reply("GS0001000201", "00", 0, {100, 4095}, 2));
  std::vector<long> data;
  ASSERT_TRUE(client.receiveCaptureData(data, nullptr));
  EXPECT_THAT(data, ElementsAre(0, 100, 4095));
}

TEST_F(ScipClientTest, MeRepliesHoldDistanceAndIntensityPerStep) {
  // Steps 1 to 2: the distance of step k at 2k, its intensity at 2k + 1.
  connection.feed(scan_reply("ME0001000201001", "99", 0, {500, 11, 600, 22}));
  std::vector<long> data;
  ASSERT_TRUE(client.receiveCaptureData(data, nullptr));
  // Step 0 lies below the first step but still takes its pair of entries, both zero.
  EXPECT_THAT(data, ElementsAre(0, 0, 500, 11, 600, 22));
}

TEST_F(ScipClientTest, MdAcknowledgementBringsNoDataThenTheScanFollows) {
  const std::string request = "MD0044004501000";
  // The request is 15 characters long and the newline makes 16.
  EXPECT_EQ(client.send((request + "\n").c_str(), 16), 16);
  connection.feed(request + "\n00P\n\n");
  connection.feed(scan_reply(request, "99", 1000, {1234, 5600}));
  std::vector<long> data;
  // The acknowledgement has an echo and a good status but no data, so the call returns false
  // without any error having occurred. The caller has to read again to get the scan.
  EXPECT_FALSE(client.receiveCaptureData(data, nullptr));
  EXPECT_STREQ(client.what(), "capture fail.");
  long timestamp = 0;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp));
  EXPECT_EQ(timestamp, 1000);
  EXPECT_EQ(data.size(), 46u);
  EXPECT_EQ(data[45], 5600);
}

// While a capture runs, the answer to QT may be queued behind scans, so laserOff only writes the
// command and leaves the reply to the next read. The second laserOff writes nothing because QT is
// already on its way.
TEST_F(ScipClientTest, LaserOffDuringCaptureWritesQtOnceAndTheReadMeetsItsEcho) {
  client.send("MD0044004501000\n", 16);
  connection.sent.clear();
  client.laserOff();
  client.laserOff();
  EXPECT_EQ(connection.sent, "QT\n");
  EXPECT_EQ(connection.unread(), 0u);  // no reply was read

  connection.feed("QT\n00P\n\n");
  std::vector<long> data;
  // The read takes the QT echo as the end of the capture and returns no scan.
  EXPECT_FALSE(client.receiveCaptureData(data, nullptr));
  EXPECT_STREQ(client.what(), "capture fail.");

  // The laser is known to be off now, and no capture runs: BM is sent, and
  // the next laserOff is an exchange that reads its reply.
  FakeSensor sensor;
  connection.respond = tarn::scip_fake::answer_with(sensor);
  connection.sent.clear();
  client.laserOn();
  client.laserOff();
  // Both commands go out: laserOn because the laser is known to be off, and laserOff because BM
  // has turned it on again.
  EXPECT_EQ(connection.sent, "BM\nQT\n");
  // Nothing is left over, so both replies were read to their end.
  EXPECT_EQ(connection.unread(), 0u);
}

// A capture request turns the laser on by itself, so the client records it as on and a later
// laserOn has nothing to send.
TEST_F(ScipClientTest, SendOfACaptureRequestMarksTheLaserOn) {
  FakeSensor sensor;
  connection.respond = tarn::scip_fake::answer_with(sensor);
  client.send("MS0000000101000\n", 16);
  connection.sent.clear();
  client.laserOn();
  EXPECT_EQ(connection.sent, "");
}

TEST_F(ScipClientTest, MdEchoOfOneScanEndsTheCapture) {
  // The request ends in 01, one scan, where the requests with an open end have 00. Once that
  // scan's echo has been read, the client no longer counts a capture as running.
  client.send("MD0000000001001\n", 16);
  connection.feed(scan_reply("MD0000000001001", "99", 0, {5}));
  std::vector<long> data;
  ASSERT_TRUE(client.receiveCaptureData(data, nullptr));
  FakeSensor sensor;
  connection.respond = tarn::scip_fake::answer_with(sensor);
  connection.sent.clear();
  client.laserOff();  // an exchange now, not a bare write
  EXPECT_EQ(connection.sent, "QT\n");
  // QT went out in either case; the fully read reply is what shows that laserOff did not treat the
  // capture as still running.
  EXPECT_EQ(connection.unread(), 0u);
}

struct BadEchoCase {
  const char* name;
  const char* echo;
};

// Names the case in test listings.
void PrintTo(const BadEchoCase& c, std::ostream* os) { *os << c.name; }

class UnusableScanEcho : public ScipClientTest,
                         public ::testing::WithParamInterface<BadEchoCase> {};

// Fields that are not digits, or a first step past the last, must never
// size the vector: such an echo resets the read like an unknown one.
TEST_P(UnusableScanEcho, IsTakenAsAnUnknownEcho) {
  // Status, time stamp and data are all good, so only the echo can make the read fail.
  connection.feed(std::string(GetParam().echo) + "\n00P\n00?Xg\n0CB1GPm\n");
  std::vector<long> data;
  logOf([&] { EXPECT_FALSE(client.receiveCaptureData(data, nullptr)); });
  EXPECT_STREQ(client.what(), "capture fail.");
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(connection.waited_ms, 0);  // a reset reads only what is there
}

// Except for "G", the echoes have the length of a proper one, so the length does not give them
// away. A lenient number parser would accept several of them, reading "-044" as -44 or "  44" as
// 44, which is why each character of a field has to be a digit.
INSTANTIATE_TEST_SUITE_P(ScipClient, UnusableScanEcho,
                         ::testing::Values(BadEchoCase{"NegativeFirstStep", "GD-044004501"},
                                           BadEchoCase{"SignedLastStep", "GD0044-04501"},
                                           BadEchoCase{"FirstAboveLast", "GD0045004401"},
                                           BadEchoCase{"LettersInCluster", "GD00440045x1"},
                                           BadEchoCase{"SpacesInSteps", "GD  44  4501"},
                                           BadEchoCase{"UnknownCommand", "XX0044004501"},
                                           BadEchoCase{"OneCharacter", "G"},
                                           BadEchoCase{"MdWithLettersInScans", "MD0044004501 0a"}),
                         [](const ::testing::TestParamInfo<BadEchoCase>& info) {
                           return info.param.name;
                         });

TEST_F(ScipClientTest, EchoOfWrongLengthEndsTheReadAndLeavesWhatFollows) {
  // The first echo lacks the two cluster digits. A wrong length ends the call at that line instead
  // of resetting it, so the good reply behind it is still there for the second call.
  connection.feed("GD00440045\nGD0044004501\n00P\n00?Xg\n0CB1GPm\n\n");
  std::vector<long> data;
  EXPECT_FALSE(client.receiveCaptureData(data, nullptr));
  EXPECT_STREQ(client.what(), "capture fail.");
  EXPECT_TRUE(client.receiveCaptureData(data, nullptr));
  EXPECT_EQ(data.size(), 46u);
}

TEST_F(ScipClientTest, ShortTimeStampLineReadsNoByteBeyondIt) {
  // The time stamp line is "1a". With fewer than four characters only the part before the check
  // character counts, so the result is 1; decoding both would give 64 + 49 = 113.
  connection.feed("GD0000000001\n00P\n" + checked("1") + checked("001") + "\n");
  std::vector<long> data;
  long timestamp = -1;
  ASSERT_TRUE(client.receiveCaptureData(data, &timestamp));
  EXPECT_EQ(timestamp, 1);
  EXPECT_THAT(data, ElementsAre(1));
}

TEST_F(ScipClientTest, NothingArrivingIsACaptureFailure) {
  // The vector starts filled and the time stamp at 5 to show the difference on failure: the old
  // distances are cleared, while the caller's time stamp keeps its value.
  std::vector<long> data = {1, 2, 3};
  long timestamp = 5;
  EXPECT_FALSE(client.receiveCaptureData(data, &timestamp));
  EXPECT_STREQ(client.what(), "capture fail.");
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(timestamp, 5);
}

// Without a connection the client must not follow a null pointer: each call has to come back with
// a failure value or a text.
TEST(ScipClientAlone, WithoutAConnectionNothingIsSentOrRead) {
  ScipClient client;
  // This is the text a new client starts with. Later tests that expect it after an exchange show
  // in this way that the exchange wrote no text of its own.
  EXPECT_STREQ(client.what(), "not connected.");
  EXPECT_EQ(client.connection(), nullptr);
  EXPECT_EQ(client.send("GD0000000001\n", 13), 0);
  std::vector<long> data = {1};
  EXPECT_FALSE(client.receiveCaptureData(data, nullptr));
  EXPECT_STREQ(client.what(), "no connection.");
  EXPECT_FALSE(client.connect("x", 115200));
  EXPECT_STREQ(client.what(), "no connection.");
  client.laserOn();
  EXPECT_STREQ(client.what(), "BM fail.");
  client.send("MD0000000001000\n", 16);
  client.laserOff();  // a capture is recorded, but there is nothing to write to
}

// --- command exchanges -----------------------------------------------------

struct ExchangeCase {
  const char* name;
  std::string reply;
  const char* text;  // the error text that laserOff's refused exchange leaves
  long waited_ms;    // 1000 for the echo, 100 for every later line
};

// Names the case in test listings.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class RefusedExchange : public ScipClientTest,
                        public ::testing::WithParamInterface<ExchangeCase> {};

// However the exchange is refused, the client must not believe that the laser is off, or it would
// never send QT again.
TEST_P(RefusedExchange, LeavesItsTextAndTheLaserStateAlone) {
  const ExchangeCase& c = GetParam();
  // The answer is the same for both calls; c refers to the test parameter, which outlives the
  // lambda.
  connection.respond = [&c](const std::string&) { return c.reply; };
  logOf([&] { client.laserOff(); });
  EXPECT_STREQ(client.what(), c.text);
  EXPECT_EQ(connection.waited_ms, c.waited_ms);
  // Still not known to be off: the next laserOff tries again.
  connection.sent.clear();
  logOf([&] { client.laserOff(); });
  EXPECT_EQ(connection.sent, "QT\n");
}

// The waits show how far each exchange got. Silence costs the full second for the echo, and a
// foreign echo ends the exchange at once. "QT" without a status costs one tenth, as does a status
// without its empty line. Refusals that expect "not connected." leave the client's first text
// untouched.
INSTANTIATE_TEST_SUITE_P(
    ScipClient, RefusedExchange,
    ::testing::Values(ExchangeCase{"Silent", "", "response timeout: QT", 1000},
                      ExchangeCase{"OtherEcho", "BM\n00P\n\n", "mismatch response: BM", 0},
                      ExchangeCase{"EmptyEcho", "\n00P\n\n", "mismatch response: ", 0},
                      ExchangeCase{"NoStatusLine", "QT\n", "response timeout.", 100},
                      ExchangeCase{"ErrorStatus", "QT\n04T\n\n", "not connected.", 0},
                      ExchangeCase{"ErrorStatusWithoutEmptyLine", "QT\n04T\n", "not connected.",
                                   100},
                      ExchangeCase{"StatusOfOtherLength", "QT\n00PX\n\n", "not connected.", 0},
                      ExchangeCase{"BadStatusCheck", "QT\n00X\n\n", "not connected.", 0}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

TEST_F(ScipClientTest, BadStatusCheckIsLoggedAndTheRestOfTheReplyStaysUnread) {
  // All bytes are queued before laserOff sends anything, so what the first exchange leaves unread
  // is still there for the second.
  connection.feed("QT\n00X\nmore\n\n");
  EXPECT_EQ(logOf([&] { client.laserOff(); }), "checksum error!\n00, 2\n");
  // The next exchange meets the rest as its echo.
  client.laserOff();
  EXPECT_STREQ(client.what(), "mismatch response: more");
}

TEST_F(ScipClientTest, OverlongLineIsCutAndItsRestBeginsTheNextLine) {
  // The client takes at most 81 characters as one line, so 90 arrive as a line of 81 and, in the
  // next exchange, a line of 9.
  connection.feed(std::string(90, 'Q') + "\n");
  client.laserOff();
  EXPECT_STREQ(client.what(), ("mismatch response: " + std::string(81, 'Q')).c_str());
  client.laserOff();
  EXPECT_STREQ(client.what(), ("mismatch response: " + std::string(9, 'Q')).c_str());
}

TEST_F(ScipClientTest, EchoOfASingleZeroByteIsAccepted) {
  // The length is given because a string built from the bare literal would stop at the leading
  // zero byte. The seven bytes are the zero, a newline, "00P" and two newlines.
  connection.respond = [](const std::string&) { return std::string("\0\n00P\n\n", 7); };
  client.laserOn();
  EXPECT_STREQ(client.what(), "not connected.");
  connection.sent.clear();
  client.laserOn();  // known to be on
  EXPECT_EQ(connection.sent, "");
}

// laserOn puts its own text in what() when it is refused, whereas a refused status leaves laserOff
// without one. In both cases the next call sends the command again.
TEST_F(ScipClientTest, LaserOnRefusedSaysSoAndTriesAgainNextTime) {
  connection.respond = [](const std::string&) { return std::string("BM\n01Q\n\n"); };
  client.laserOn();
  EXPECT_STREQ(client.what(), "BM fail.");
  client.laserOn();
  EXPECT_EQ(connection.sent, "BM\nBM\n");
}

TEST_F(ScipClientTest, ShortSendFailsWithoutReadingOrText) {
  FakeSensor sensor;
  connection.respond = tarn::scip_fake::answer_with(sensor);
  // Only two of the three bytes of "QT\n" are accepted, so the command is incomplete and waiting
  // for a reply would be pointless.
  connection.send_limit = 2;
  client.laserOff();
  EXPECT_STREQ(client.what(), "not connected.");
  EXPECT_EQ(connection.receives, 0);
}

TEST_F(ScipClientTest, LaserOffAcceptedIsRememberedUntilAnotherCommand) {
  FakeSensor sensor;
  connection.respond = tarn::scip_fake::answer_with(sensor);
  client.laserOff();
  client.laserOff();
  client.laserOn();
  client.laserOn();
  client.laserOff();
  // Of the five calls only three write: a command that would repeat the known state is dropped,
  // and the opposite command changes that state.
  EXPECT_EQ(connection.sent, "QT\nBM\nQT\n");
}

// --- handshake -------------------------------------------------------------

// A sensor that answers only at its own bit rate, as a real one does.
class Handshake : public ScipClientTest {
 protected:
  void SetUp() override {
    ScipClientTest::SetUp();
    // The base fixture opened the connection; here connect has to do that itself.
    connection.open = false;
    connection.respond = [this](const std::string& sent) -> std::string {
      // At a wrong rate the sensor stays silent, which the client sees as a missing echo and
      // answers by trying the next candidate.
      if (connection.rate != sensor_rate) return "";
      std::string reply = script ? script(sent) : "";
      if (!reply.empty()) return reply;
      reply = tarn::scip_fake::answer_with(sensor)(sent);
      // The rate changes only after the reply to SS has been built, and only for status 0. From
      // then on the sensor is silent until the port follows. The six digits after "SS" are the new
      // rate, so "SS057600" gives 57600.
      if (sent.compare(0, 2, "SS") == 0 && sensor.ss_status == 0) {
        sensor_rate = std::stol(sent.substr(2, 6));
      }
      return reply;
    };
  }

  FakeSensor sensor;
  long sensor_rate = 115200;
  // Replies that stand in for the fake sensor's own ("" leaves it to it).
  std::function<std::string(const std::string&)> script;
};

TEST_F(Handshake, RequestedRateFoundFirstNeedsNoChange) {
  sensor_rate = 19200;
  ASSERT_TRUE(client.connect("port", 19200));
  EXPECT_THAT(connection.rates, ElementsAre(19200));
  EXPECT_EQ(connection.sent, "QT\n");
}

// 57600 is not among the rates at which the client looks for a sensor, so the search starts at
// 115200 and 57600 is set only once SS has been accepted.
TEST_F(Handshake, OtherRateIsChangedWithSsAndThePortFollowsAfterThePause) {
  ASSERT_TRUE(client.connect("port", 57600));
  EXPECT_THAT(connection.rates, ElementsAre(115200, 57600));
  EXPECT_EQ(connection.sent, "QT\nSS057600\n");
  EXPECT_EQ(connection.rate, 57600);
}

TEST_F(Handshake, RateThatSsCannotCarryAsksFor115200) {
  ASSERT_TRUE(client.connect("port", 9600));
  EXPECT_EQ(connection.sent, "QT\nSS115200\n");
  EXPECT_EQ(connection.rate, 115200);
  // The port is set to the target after SS even when it already has that rate.
  EXPECT_THAT(connection.rates, ElementsAre(115200, 115200));
}

TEST_F(Handshake, CandidatesAreTriedInOrderWithTheRequestedOneFirst) {
  sensor_rate = 38400;
  ASSERT_TRUE(client.connect("port", 115200));
  // Two silent rates come before the right one, which accounts for the three QT commands. The last
  // entry is the port following SS back to the requested rate.
  EXPECT_THAT(connection.rates, ElementsAre(115200, 19200, 38400, 115200));
  EXPECT_EQ(connection.sent, "QT\nQT\nQT\nSS115200\n");

  connection.rates.clear();
  sensor_rate = 115200;
  ASSERT_TRUE(client.connect("port", 38400));
  // The requested rate changes places with the first candidate, 115200, and the middle one stays
  // where it is.
  EXPECT_THAT(connection.rates, ElementsAre(38400, 19200, 115200, 38400));
}

TEST_F(Handshake, SsAlsoAcceptsStatus3And4) {
  // The fake sensor changes its rate only on status 0, so it is still at 115200 in the second
  // round and both rounds go through the same three rates.
  for (int status : {3, 4}) {
    sensor.ss_status = status;
    connection.rates.clear();
    ASSERT_TRUE(client.connect("port", 19200)) << status;
    EXPECT_THAT(connection.rates, ElementsAre(19200, 115200, 19200));
  }
}

TEST_F(Handshake, RefusedSsFails) {
  sensor.ss_status = 1;
  EXPECT_FALSE(client.connect("port", 19200));
  EXPECT_STREQ(client.what(), "Baudrate change fail.");
}

TEST_F(Handshake, SilentSensorIsNotDetected) {
  // No candidate equals 0, so the sensor never answers and all three rates are tried.
  sensor_rate = 0;
  EXPECT_FALSE(client.connect("port", 115200));
  EXPECT_STREQ(client.what(), "baudrate is not detected.");
  EXPECT_THAT(connection.rates, ElementsAre(115200, 19200, 38400));
  // Input is cleared once for each candidate, so that bytes received at one rate are not read at
  // the next.
  EXPECT_EQ(connection.clears, 3);
}

TEST_F(Handshake, FailuresOfTheConnectionCarryItsText) {
  connection.connect_result = false;
  connection.error = "open failed: port";
  EXPECT_FALSE(client.connect("port", 115200));
  EXPECT_STREQ(client.what(), "open failed: port");

  connection.connect_result = true;
  // The port opens now but refuses the first rate, so the second half reaches a later failure than
  // the first.
  connection.refused_rates = {115200};
  connection.error = "fail SerialDevice::setBaudrate()";
  EXPECT_FALSE(client.connect("port", 115200));
  EXPECT_STREQ(client.what(), "fail SerialDevice::setBaudrate()");
}

TEST_F(Handshake, PortRefusingTheTargetRateFailsWithItsText) {
  // The sensor is found at 115200 and accepts SS; only the last step, moving the port to 57600,
  // fails.
  connection.refused_rates = {57600};
  connection.error = "fail SerialDevice::setBaudrate()";
  EXPECT_FALSE(client.connect("port", 57600));
  EXPECT_STREQ(client.what(), "fail SerialDevice::setBaudrate()");
}

TEST_F(Handshake, Scip11SensorIsSwitchedToScip20) {
  script = [](const std::string& sent) -> std::string {
    // A status line of a lone "E" marks the older protocol, and the client answers it with SCIP2.0
    // at the same rate.
    if (sent == "QT\n") return "QT\nE\n\n";
    if (sent == "SCIP2.0\n") return "SCIP2.0\n" + checked("00") + "\n";
    return "";
  };
  ASSERT_TRUE(client.connect("port", 115200));
  EXPECT_EQ(connection.sent, "QT\nSCIP2.0\n");
}

TEST_F(Handshake, Scip11SensorThatRefusesScip20IsNotSupported) {
  script = [](const std::string& sent) -> std::string {
    if (sent == "QT\n") return "QT\nE\n\n";
    if (sent == "SCIP2.0\n") return "SCIP2.0\nE\n\n";
    return "";
  };
  EXPECT_FALSE(client.connect("port", 115200));
  EXPECT_STREQ(client.what(), "SCIP1.1 protocol is not supported. Please update URG firmware.");
  // There is no second QT: a sensor that refuses the switch has been found but cannot be used, so
  // the other rates are not tried.
  EXPECT_EQ(connection.sent, "QT\nSCIP2.0\n");
}

TEST_F(Handshake, TimeAdjustModeIsLeftWithTm2AndTheLaserIsOff) {
  script = [](const std::string& sent) -> std::string {
    // Status 0E is an ordinary status line with a valid check character, unlike the lone "E" of
    // the older protocol.
    if (sent == "QT\n") return "QT\n" + checked("0E") + "\n";
    if (sent == "TM2\n") return "TM2\n" + checked("00") + "\n";
    return "";
  };
  ASSERT_TRUE(client.connect("port", 115200));
  EXPECT_EQ(connection.sent, "QT\nTM2\n");
  connection.sent.clear();
  client.laserOff();  // known to be off
  // An accepted TM2 counts like an accepted QT, so the client already holds the laser to be off
  // and sends nothing.
  EXPECT_EQ(connection.sent, "");
}

TEST_F(Handshake, RefusedTm2TriesTheNextCandidate) {
  script = [](const std::string& sent) -> std::string {
    if (sent == "QT\n") return "QT\n" + checked("0E") + "\n";
    if (sent == "TM2\n") return "TM2\n" + checked("01") + "\n";
    return "";
  };
  EXPECT_FALSE(client.connect("port", 115200));
  // Unlike a refused SCIP2.0, a refused TM2 does not end the search. The other two rates then meet
  // a silent sensor.
  EXPECT_THAT(connection.rates, ElementsAre(115200, 19200, 38400));
}

TEST_F(Handshake, OtherEchoMeansTheSensorIsThereAndItsInputIsDrained) {
  // Scans of a capture still under way arrive in place of the QT echo.
  script = [](const std::string& sent) -> std::string {
    if (sent == "QT\n") return "MD0000000001000\n99b\n...\n";
    return "";
  };
  ASSERT_TRUE(client.connect("port", 115200));
  EXPECT_EQ(connection.sent, "QT\n");
  // One clear belongs to the single candidate tried and the second is the drain of the scan bytes.
  EXPECT_EQ(connection.clears, 2);
  EXPECT_EQ(connection.unread(), 0u);
}

struct StatusCase {
  const char* name;
  std::string status_line;
  const char* sent;  // the start of what the handshake sends
  bool found;
  // 1 when the first candidate settles the outcome, whether found or refused, and 3 when the
  // search runs through all candidates.
  size_t rates_tried;
  const char* log;
};

// Names the case in test listings.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HandshakeStatus : public Handshake, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HandshakeStatus, StatusLineSteersTheHandshake) {
  const StatusCase& c = GetParam();
  // Any command other than QT falls through to the fake sensor's usual answer.
  script = [&c](const std::string& sent) -> std::string {
    if (sent == "QT\n") return "QT\n" + c.status_line + "\n\n";
    return "";
  };
  bool result = false;
  const std::string log = logOf([&] { result = client.connect("port", 115200); });
  EXPECT_EQ(result, c.found);
  // Only the beginning is compared, so a case need not list all commands that follow.
  EXPECT_EQ(connection.sent.substr(0, std::strlen(c.sent)), c.sent);
  EXPECT_EQ(connection.rates.size(), c.rates_tried);
  EXPECT_EQ(log, c.log);
}

// A single character needs no check character: "E" selects the older protocol, while "X", no hex
// digit, passes as status 0 and the sensor is found. "00X" is long enough to have a check
// character, which should be 'P', so it is logged and the search goes on.
INSTANTIATE_TEST_SUITE_P(
    ScipClient, HandshakeStatus,
    // Only the first candidate, 115200, reaches the sensor.
    ::testing::Values(StatusCase{"Ok", "00P", "QT\n", true, 1, ""},
                      StatusCase{"Status4IsNotAccepted", "04T", "QT\nQT\nQT\n", false, 3, ""},
                      StatusCase{"Hex0EIsTimeAdjust", "0Ee", "QT\nTM2\nQT\n", false, 3, ""},
                      StatusCase{"LoneEIsScip11", "E", "QT\nSCIP2.0\n", false, 1, ""},
                      StatusCase{"LoneNonHexIsStatus0", "X", "QT\n", true, 1, ""},
                      StatusCase{"WrongCheckIsLogged", "00X", "QT\nQT\nQT\n", false, 3,
                                 "checksum error!\n00, 2\n"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// --- parameters ------------------------------------------------------------

class Parameters : public ScipClientTest {
 protected:
  void SetUp() override {
    ScipClientTest::SetUp();
    // The block is looked up when PP arrives, so a test can replace it at any time before
    // loadParameter.
    connection.respond = [this](const std::string& sent) {
      return sent == "PP\n" ? "PP\n" + checked("00") + block + "\n" : std::string();
    };
    old.model = "old";
    old.area_max = 9;
  }

  void expectUnchanged(const SensorParameter& p) {
    EXPECT_EQ(p.model, "old");
    EXPECT_EQ(p.area_max, 9);
    // old never sets scan_rpm, so this is the value a new record starts with.
    EXPECT_EQ(p.scan_rpm, 600);
  }

  // Builds a parameter line in one of two forms. The check character follows the semicolon in
  // both, but its sum includes the semicolon only when covers_semicolon is true.
  static std::string line(const std::string& text, bool covers_semicolon) {
    return covers_semicolon ? checked(text + ";")
                            : text + ";" + tarn::scip_fake::check_of(text) + "\n";
  }

  std::string block = FakeSensor().parameterBlock();
  SensorParameter old;
};

TEST_F(Parameters, ModelLineCoveringItsSemicolonAndOthersNotAreAccepted) {
  SensorParameter p;
  ASSERT_TRUE(client.loadParameter(p));
  EXPECT_EQ(p.model, "URG-04LX(Sensor Maker Co. Ltd.)");
  EXPECT_EQ(p.distance_min, 20);
  EXPECT_EQ(p.distance_max, 5600);
  EXPECT_EQ(p.area_total, 1024);
  EXPECT_EQ(p.area_min, 44);
  EXPECT_EQ(p.area_max, 725);
  EXPECT_EQ(p.area_front, 384);
  EXPECT_EQ(p.scan_rpm, 600);
}

TEST_F(Parameters, LinesAreTakenByPositionInEitherCheckForm) {
  // The line named XXXX still fills area_front: the seventh place decides, not the name. The two
  // check forms alternate to show that the choice is made line by line.
  block = line("MODL:UTM-30LX(Sensor Maker Co.,Ltd.)", false) + line("DMIN:23", true) +
          line("DMAX:60000", false) + line("ARES:1440", true) + line("AMIN:0", false) +
          line("AMAX:1080", true) + line("XXXX:540", false) + line("SCAN:2400", true);
  SensorParameter p;
  ASSERT_TRUE(client.loadParameter(p));
  EXPECT_EQ(p.model, "UTM-30LX(Sensor Maker Co.,Ltd.)");
  EXPECT_EQ(p.distance_min, 23);
  EXPECT_EQ(p.distance_max, 60000);
  EXPECT_EQ(p.area_total, 1440);
  EXPECT_EQ(p.area_min, 0);
  EXPECT_EQ(p.area_max, 1080);
  EXPECT_EQ(p.area_front, 540);
  EXPECT_EQ(p.scan_rpm, 2400);
}

TEST_F(Parameters, ShortModelLineKeepsTheRestAfterItsName) {
  // Replaces the first line of the good block; the substr keeps everything after its newline.
  block = checked("MODL:A") +
          FakeSensor().parameterBlock().substr(FakeSensor().parameterBlock().find('\n') + 1);
  SensorParameter p;
  ASSERT_TRUE(client.loadParameter(p));
  // The line has no semicolon, so nothing is cut from its end and the check character stays part
  // of the model.
  EXPECT_EQ(p.model, std::string("A") + tarn::scip_fake::check_of("MODL:A"));
}

struct RefusalCase {
  const char* name;
  std::function<std::string(std::string)> edit;  // of the good block
  const char* text;
};

// Names the case in test listings.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedParameters : public Parameters, public ::testing::WithParamInterface<RefusalCase> {};

// The values must not be stored one by one as lines are read: a fault in a late line would
// otherwise leave the record half new and half old.
TEST_P(RefusedParameters, LeaveTheRecordAsItWas) {
  block = GetParam().edit(block);
  SensorParameter p = old;
  logOf([&] { EXPECT_FALSE(client.loadParameter(p)); });
  EXPECT_STREQ(client.what(), GetParam().text);
  expectUnchanged(p);
}

std::string drop_last_line(std::string block) {
  // The final newline goes first, so that rfind finds the one before the last line. With a single
  // line rfind finds none, and npos + 1 wraps to 0, which gives an empty block.
  block.pop_back();
  return block.substr(0, block.rfind('\n') + 1);
}

INSTANTIATE_TEST_SUITE_P(
    ScipClient, RefusedParameters,
    ::testing::Values(RefusalCase{"SevenLines", drop_last_line, "Invalid PP response."},
                      RefusalCase{"NineLines", [](std::string b) { return b + checked("EXTR:1;"); },
                                  "Invalid PP response."},
                      RefusalCase{"BadCheck",
                                  [](std::string b) {
                                    // "DMAX:5600;" is ten characters long, so offset 10 is the
                                    // check character. Flipping its lowest bit always yields a
                                    // different character.
                                    b[b.find("DMAX:5600;") + 10] ^= 1;
                                    return b;
                                  },
                                  "PP checksum error."},
                      // Too short for its name: refused without reading past its end.
                      RefusalCase{"LineTooShortForItsName",
                                  [](std::string b) {
                                    const size_t at = b.find("AMIN");
                                    // The short line has a correct check character, so its length
                                    // alone is the reason for the refusal.
                                    return b.substr(0, at) + checked("AM") +
                                           b.substr(b.find('\n', at) + 1);
                                  },
                                  "Invalid PP response."},
                      RefusalCase{"OneCharacterLine",
                                  [](std::string b) {
                                    const size_t at = b.find("SCAN");
                                    // SCAN is the last line of the block, so cutting from there on
                                    // loses nothing else and the count stays at eight.
                                    return b.substr(0, at) + "x\n\n";
                                  },
                                  "Invalid PP response."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(Parameters, RefusedPpSaysSo) {
  // The status line passes its check, so the refusal comes from the status itself and no parameter
  // line is looked at.
  connection.respond = [](const std::string&) { return "PP\n" + checked("0E") + "\n"; };
  SensorParameter p = old;
  EXPECT_FALSE(client.loadParameter(p));
  EXPECT_STREQ(client.what(), "PP fail.");
  expectUnchanged(p);
}

TEST_F(Parameters, BadCheckOfTheCoveredFormIsLogged) {
  // 'z' fits neither form: without the semicolon the check would be 'e', with it a backquote. Only
  // the form that covers the semicolon is logged, hence the count of 9 for "SCAN:600;".
  block = drop_last_line(block) + "SCAN:600;z\n";
  SensorParameter p;
  EXPECT_EQ(logOf([&] { EXPECT_FALSE(client.loadParameter(p)); }),
            "checksum error!\nSCAN:600;, 9\n");
}

}  // namespace
