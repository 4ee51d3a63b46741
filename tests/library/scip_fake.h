#ifndef TARN_TESTS_LIBRARY_SCIP_FAKE_H
#define TARN_TESTS_LIBRARY_SCIP_FAKE_H

// Test helpers for the SCIP client: the wire encodings, a scripted byte
// stream and a fake sensor that turns a command line into its reply bytes.

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Connection.h"
#include "SensorParameter.h"

namespace tarn {
namespace scip_fake {

inline char check_of(const std::string& s) {
  int sum = 0;
  for (char c : s) sum += static_cast<unsigned char>(c);
  return static_cast<char>((sum & 0x3F) + 0x30);
}

// A line with its check character and a line feed.
inline std::string checked(const std::string& s) { return s + check_of(s) + "\n"; }

inline std::string encode(long value, int width) {
  std::string out(width, '0');
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>((value & 0x3F) + 0x30);
    value >>= 6;
  }
  return out;
}

// Encoded values cut into data lines of at most 64 characters.
inline std::string data_lines(const std::string& encoded) {
  std::string out;
  for (size_t pos = 0; pos < encoded.size(); pos += 64) out += checked(encoded.substr(pos, 64));
  return out;
}

// A scan reply: echo, status, time stamp, data lines, empty line.
inline std::string scan_reply(const std::string& echo, const std::string& status, long timestamp,
                              const std::vector<long>& values, int width = 3) {
  std::string encoded;
  for (long v : values) encoded += encode(v, width);
  return echo + "\n" + checked(status) + checked(encode(timestamp, 4)) + data_lines(encoded) + "\n";
}

// A byte stream fed by the test. Every send is recorded and may queue a
// reply through respond. receive never waits: it adds the time-out of every
// call that finds nothing to waited_ms, the time a real stream would have
// kept the reader.
class ScriptedConnection : public Connection {
 public:
  std::function<std::string(const std::string& sent)> respond;
  std::string input;
  size_t read_pos = 0;
  std::string sent;
  long waited_ms = 0;
  int receives = 0;
  std::vector<long> rates;  // every setBaudrate
  std::vector<long> refused_rates;
  bool connect_result = true;
  bool open = false;
  int send_limit = -1;  // bytes taken per send; -1 all
  int clears = 0;
  long rate = 0;
  std::string error = "fake failure";

  void feed(const std::string& bytes) { input += bytes; }
  size_t unread() const { return input.size() - read_pos; }

  const char* what() override { return error.c_str(); }
  bool connect(const char*, long) override {
    open = connect_result;
    return connect_result;
  }
  void disconnect() override { open = false; }
  bool setBaudrate(long baudrate) override {
    rates.push_back(baudrate);
    for (long refused : refused_rates) {
      if (refused == baudrate) {
        rate = 0;
        return false;
      }
    }
    rate = baudrate;
    return true;
  }
  long baudrate() override { return rate; }
  bool isConnected() override { return open; }
  int send(const char* data, int size) override {
    const std::string bytes(data, size);
    sent += bytes;
    if (respond) feed(respond(bytes));
    return send_limit < 0 ? size : std::min(size, send_limit);
  }
  int receive(char* data, int size, int timeout) override {
    ++receives;
    const int n = static_cast<int>(std::min<size_t>(size, unread()));
    if (n == 0) waited_ms += timeout;
    std::memcpy(data, input.data() + read_pos, n);
    read_pos += n;
    return n;
  }
  int size() override { return static_cast<int>(unread()); }
  void flush() override {}
  void clear() override {
    ++clears;
    read_pos = input.size();
  }
  void ungetc(int ch) override {
    if (read_pos > 0) {
      input[--read_pos] = static_cast<char>(ch);
    } else {
      input.insert(input.begin(), static_cast<char>(ch));
    }
  }
};

// A sensor's command handling: one command line in, its reply bytes out
// ("" for a command it does not answer).
class FakeSensor {
 public:
  SensorParameter parameter;  // model text without "MODL:"
  int ss_status = 0;
  long timestamp = 1000;
  bool laser_on = false;
  std::vector<std::string> commands;
  std::function<long(int step)> distance = [](int step) { return 1000L + step; };

  FakeSensor() {
    parameter.model = "URG-04LX(Sensor Maker Co. Ltd.)";
    parameter.distance_min = 20;
    parameter.distance_max = 5600;
    parameter.area_total = 1024;
    parameter.area_min = 44;
    parameter.area_max = 725;
    parameter.area_front = 384;
    parameter.scan_rpm = 600;
  }

  static std::string status(const std::string& echo, int code) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02d", code);
    return echo + "\n" + checked(digits);
  }

  std::string handle(const std::string& line) {
    commands.push_back(line);
    if (line == "QT") {
      laser_on = false;
      return status(line, 0) + "\n";
    }
    if (line == "BM") {
      const int code = laser_on ? 2 : 0;
      laser_on = true;
      return status(line, code) + "\n";
    }
    if (line == "PP") return status(line, 0) + parameterBlock() + "\n";
    if (line.compare(0, 2, "SS") == 0) return status(line, ss_status) + "\n";
    if (line.compare(0, 2, "GD") == 0 && line.size() == 12) {
      const int first = std::stoi(line.substr(2, 4));
      const int last = std::stoi(line.substr(6, 4));
      std::vector<long> values;
      for (int step = first; step <= last; ++step) values.push_back(distance(step));
      return scan_reply(line, "00", timestamp, values);
    }
    return "";
  }

  // The model line covers its ";", the others do not: the client takes both.
  std::string parameterBlock() const {
    const SensorParameter& p = parameter;
    std::string out = checked("MODL:" + p.model + ";");
    const std::pair<const char*, long> numbers[] = {
        {"DMIN", p.distance_min}, {"DMAX", p.distance_max}, {"ARES", p.area_total},
        {"AMIN", p.area_min},     {"AMAX", p.area_max},     {"AFRT", p.area_front},
        {"SCAN", p.scan_rpm}};
    for (const auto& n : numbers) {
      const std::string text = std::string(n.first) + ":" + std::to_string(n.second);
      out += text + ";" + check_of(text) + "\n";
    }
    return out;
  }
};

// Splits sent bytes into command lines and answers each one.
inline std::function<std::string(const std::string&)> answer_with(FakeSensor& sensor) {
  return [&sensor](const std::string& sent) {
    std::string out;
    size_t start = 0;
    for (size_t end; (end = sent.find('\n', start)) != std::string::npos; start = end + 1) {
      out += sensor.handle(sent.substr(start, end - start));
    }
    return out;
  };
}

}  // namespace scip_fake
}  // namespace tarn

#endif  // TARN_TESTS_LIBRARY_SCIP_FAKE_H
