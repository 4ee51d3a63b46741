#ifndef TARN_TESTS_SCRIPT_DEVICE_PEERS_H
#define TARN_TESTS_SCRIPT_DEVICE_PEERS_H

// The byte-level fakes of the sensor and of the drive controller, served in a
// thread of their own over a pseudo-terminal (as a real device on a serial
// port) or over loopback TCP on a port recorded in the device manager (as a
// simulated device).

#include <poll.h>
#include <pty.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../library/drive_fake.h"
#include "../library/scip_fake.h"
#include "Connection.h"
#include "DeviceManager.h"
#include "TcpipListener.h"
#include "device_port_range.h"

namespace tarn_test {

// One end of a byte stream: read gives the bytes that came within timeout
// ms (0 for none).
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  virtual int read(char* data, int size, int timeout) = 0;
  virtual void write(const std::string& bytes) = 0;
};

// The master side of a pseudo-terminal; path() is the terminal to open.
class PtyLink : public PeerLink {
 public:
  PtyLink() {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~PtyLink() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  int read(char* data, int size, int timeout) override {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0 || !(p.revents & POLLIN)) return 0;
    const ssize_t n = ::read(master_, data, size);
    return n > 0 ? static_cast<int>(n) : 0;
  }
  void write(const std::string& bytes) override {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so that the master never reads EIO
  std::string path_;
};

// A listener on a port that the device manager hands out, recorded under the
// device name as a simulated device records its own. The manager's counter is
// first moved away from 9608, where the port tests expect free ports, to a
// range spread by process id.
class TcpLink : public PeerLink {
 public:
  explicit TcpLink(const char* name) {
    tarn::DeviceManager manager;
    tarn::leave_the_asserted_ports();
    for (int tries = 0; tries < 50 && port_ == 0; ++tries) {
      const int port = manager.nextPort();
      if (listener_.listen(port)) port_ = port;
    }
    if (port_ != 0) manager.setPort(name, port_);
  }
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }

  int read(char* data, int size, int timeout) override {
    if (!client_) {
      client_ = listener_.accept(timeout);
      return 0;
    }
    const int n = client_->receive(data, size, timeout);
    if (n < 0) client_.reset();  // closed: wait for the next client
    return n > 0 ? n : 0;
  }
  void write(const std::string& bytes) override {
    if (client_) client_->send(bytes.data(), static_cast<int>(bytes.size()));
  }

 private:
  tarn::TcpipListener listener_;
  std::unique_ptr<tarn::Connection> client_;
  int port_ = 0;
};

// Serves a link in a thread: take() removes the complete requests from the
// pending bytes and gives their replies.
class DevicePeer {
 public:
  // Runs in the peer's thread before each reply is written (a simulated
  // device answers only once it holds the engine lock).
  void setBeforeReply(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeReply_ = std::move(action);
  }

  virtual ~DevicePeer() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Bounded poll.
  bool waitForRequests(int count) {
    for (int i = 0; i < 300 && requests() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return requests() >= count;
  }

 protected:
  // Called by the peer's thread under mutex_; count is set to the number of
  // requests taken.
  virtual std::string take(std::string& pending, int& count) = 0;

  void start(PeerLink& link) {
    thread_ = std::thread([this, &link] { run(link); });
  }

  std::mutex mutex_;

 private:
  void run(PeerLink& link) {
    std::string pending;
    char buffer[512];
    while (!stop_) {
      const int n = link.read(buffer, sizeof buffer, 5);
      if (n <= 0) continue;
      std::string reply;
      std::function<void()> beforeReply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buffer, n);
        pending.append(buffer, n);
        int count = 0;
        reply = take(pending, count);
        requests_ += count;
        beforeReply = beforeReply_;
      }
      if (reply.empty()) continue;
      if (beforeReply) beforeReply();
      link.write(reply);
    }
  }

  std::atomic<bool> stop_{false};
  std::function<void()> beforeReply_;
  std::string bytes_;
  int requests_ = 0;
  std::thread thread_;
};

// The fake SCIP sensor: one command line in, its reply out.
class SensorPeer : public DevicePeer {
 public:
  template <class Link>
  explicit SensorPeer(Link& link) {
    start(link);
  }
  ~SensorPeer() override { stop(); }

  void configure(const std::function<void(tarn::scip_fake::FakeSensor&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(sensor_);
  }

 protected:
  std::string take(std::string& pending, int& count) override {
    std::string reply;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      reply += sensor_.handle(pending.substr(0, end));
      pending.erase(0, end + 1);
      ++count;
    }
    return reply;
  }

 private:
  tarn::scip_fake::FakeSensor sensor_;
};

// The fake drive controller: one packet in, its reply out.
class ControllerPeer : public DevicePeer {
 public:
  template <class Link>
  explicit ControllerPeer(Link& link) {
    start(link);
  }
  ~ControllerPeer() override { stop(); }

  void setRegister(unsigned address, unsigned n, std::uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    drive_fake::set_map_value(map_, address, n, value);
  }
  std::uint32_t value(unsigned address, unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return drive_fake::map_value(map_, address, n);
  }

 protected:
  std::string take(std::string& pending, int& count) override {
    std::string reply;
    while (pending.size() >= 8 && pending.size() >= static_cast<unsigned char>(pending[3])) {
      const size_t length = static_cast<unsigned char>(pending[3]);
      if (length < 8) {
        pending.clear();
        break;
      }
      const drive_fake::Bytes packet(pending.begin(), pending.begin() + length);
      pending.erase(0, length);
      const drive_fake::Bytes answer = drive_fake::serve(packet, map_);
      reply.append(answer.begin(), answer.end());
      ++count;
    }
    return reply;
  }

 private:
  drive_fake::RegisterMap map_{};
};

}  // namespace tarn_test

#endif  // TARN_TESTS_SCRIPT_DEVICE_PEERS_H
