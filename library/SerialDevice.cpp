#include "SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <string>

namespace tarn {
namespace {

struct RateSpeed {
  long rate;
  speed_t speed;
};

// The speeds that termios can set. Any other rate has no constant and is
// refused rather than rounded to a neighbour.
constexpr RateSpeed kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool find_speed(long rate, speed_t* speed) {
  for (const RateSpeed& entry : kRates) {
    if (entry.rate == rate) {
      *speed = entry.speed;
      return true;
    }
  }
  return false;
}

// Raw 8N1 at the given speed, or at the port's present speed when speed is
// null. Software flow control and every translation go: a cooked line turns
// "\n" into "\r\n", maps 0x0D and stops output at a 0x13 inside binary data.
// Only the hardware flow-control bit is kept as the port had it. The result
// is checked by reading the settings back, since tcsetattr succeeds when any
// part of the change was made.
bool set_line(int fd, const speed_t* speed) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return false;
  termios line = old;
  ::cfmakeraw(&line);
  line.c_iflag = 0;
  line.c_oflag = 0;
  line.c_lflag = 0;
  line.c_cflag = CS8 | CREAD | CLOCAL | (old.c_cflag & CRTSCTS);
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  const speed_t wanted = speed ? *speed : ::cfgetospeed(&old);
  if (::cfsetospeed(&line, wanted) != 0 || ::cfsetispeed(&line, wanted) != 0) return false;
  if (::tcsetattr(fd, TCSANOW, &line) != 0) return false;

  termios back{};
  if (::tcgetattr(fd, &back) != 0) return false;
  const speed_t in = ::cfgetispeed(&back);
  return ::cfgetospeed(&back) == wanted && (in == wanted || in == B0) &&
         (back.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8 &&
         (back.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (back.c_iflag & (IXON | IXOFF)) == 0 &&
         (back.c_oflag & OPOST) == 0;
}

// Opens the path for exclusive use, or gives -1. flock keeps out a second
// open that TIOCEXCL lets through for root; flock comes first so that a port
// in use elsewhere is left exactly as it was.
int open_port(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct SerialDevice::Impl {
  std::string error_ = "no error";
  long baudrate_ = 0;
  std::string detail_ = "no error.";
  int fd_ = -1;
  std::deque<char> pushed_back_;

  void purge() {
    if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
  }

  bool setLine(long rate) {
    speed_t speed = B0;
    return fd_ >= 0 && find_speed(rate, &speed) && set_line(fd_, &speed);
  }

  void close() {
    if (fd_ < 0) return;
    // The exclusive flag belongs to the terminal, not to this descriptor:
    // left set, it would keep out the next open while another holds the port.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }

  int failed() {
    error_ = detail_;
    return -1;
  }

  int write(const char* data, int size) {
    int sent = 0;
    while (sent < size) {
      const ssize_t n = ::write(fd_, data + sent, static_cast<std::size_t>(size - sent));
      if (n > 0) {
        sent += static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd port{fd_, POLLOUT, 0};
        const int ready = ::poll(&port, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (port.revents & (POLLERR | POLLHUP | POLLNVAL))) return failed();
        continue;
      }
      return failed();
    }
    return sent;
  }

  // Reads up to size bytes into data and counts them in got; false on a
  // failure. Every wait for input may use the whole time-out. Nothing stays
  // pending once this returns, so no byte arrives late.
  bool read(char* data, int size, int timeout, int& got) {
    got = 0;
    while (got < size) {
      pollfd port{fd_, POLLIN, 0};
      const int ready = ::poll(&port, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) break;
      if (!(port.revents & POLLIN)) return false;
      const ssize_t n = ::read(fd_, data + got, static_cast<std::size_t>(size - got));
      if (n > 0) {
        got += static_cast<int>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return false;  // 0 is a hang-up
      }
    }
    return true;
  }
};

SerialDevice::SerialDevice() : pImpl(std::make_unique<Impl>()) {}

SerialDevice::~SerialDevice() { disconnect(); }

const char* SerialDevice::what() { return pImpl->error_.c_str(); }

bool SerialDevice::connect(const char* device, long baudrate) {
  Impl& d = *pImpl;
  disconnect();
  const std::string name = device ? device : "";
  const std::string path = name.compare(0, 1, "/") == 0 ? name : "/dev/" + name;
  d.fd_ = open_port(path);
  if (d.fd_ < 0) {
    d.detail_ = "open failed: " + name;
    d.error_ = d.detail_;
    return false;
  }
  if (!d.setLine(baudrate)) {
    // The port is still made raw at the speed it has, so that whatever the
    // caller sends next reaches the device unchanged.
    set_line(d.fd_, nullptr);
    d.purge();
    d.detail_ = "fail SerialDevice::setBaudrate()";
  }
  return true;
}

void SerialDevice::disconnect() { pImpl->close(); }

bool SerialDevice::setBaudrate(long baudrate) {
  Impl& d = *pImpl;
  if (d.setLine(baudrate)) {
    d.baudrate_ = baudrate;
    return true;
  }
  d.purge();
  d.error_ = d.detail_;
  d.baudrate_ = 0;
  return false;
}

long SerialDevice::baudrate() { return pImpl->baudrate_; }

bool SerialDevice::isConnected() { return pImpl->fd_ >= 0; }

int SerialDevice::send(const char* data, int size) {
  Impl& d = *pImpl;
  if (d.fd_ < 0) {
    d.error_ = "no connection.";
    return 0;
  }
  if (size <= 0) return 0;
  return d.write(data, size);
}

int SerialDevice::receive(char* data, int size, int timeout) {
  Impl& d = *pImpl;
  if (d.fd_ < 0) {
    d.error_ = "no connection.";
    return 0;
  }
  if (size <= 0) return 0;
  const int from_queue = std::min(static_cast<int>(d.pushed_back_.size()), size);
  std::copy_n(d.pushed_back_.begin(), from_queue, data);
  d.pushed_back_.erase(d.pushed_back_.begin(), d.pushed_back_.begin() + from_queue);
  const int rest = size - from_queue;
  if (rest == 0) return from_queue;

  int got = 0;
  if (d.read(data + from_queue, rest, std::max(timeout, 0), got)) return from_queue + got;
  // The caller learns only of the failure, so what this call took (given-back
  // bytes and any read before the failure) is queued again, in order.
  d.pushed_back_.insert(d.pushed_back_.begin(), data, data + from_queue + got);
  return d.failed();
}

int SerialDevice::size() { return static_cast<int>(pImpl->pushed_back_.size()); }

void SerialDevice::flush() {
  Impl& d = *pImpl;
  if (d.fd_ < 0) {
    d.error_ = "no connection.";
    return;
  }
  d.purge();
}

void SerialDevice::clear() {
  pImpl->purge();
  pImpl->pushed_back_.clear();
}

void SerialDevice::ungetc(int ch) {
  Impl& d = *pImpl;
  if (d.fd_ < 0) {
    d.error_ = "no connection.";
    return;
  }
  d.pushed_back_.push_front(static_cast<char>(ch));
}

}  // namespace tarn
