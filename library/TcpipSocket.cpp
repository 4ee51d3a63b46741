#include "TcpipSocket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QString>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "QtThreadVisit.h"

namespace tarn {
namespace {

constexpr int kConnectMsec = 3000;
constexpr int kWriteOutMsec = 3000;
constexpr int kClearChunk = 256;
// Qt reads whatever the peer sends into its own buffer, without bound unless
// told one: a peer that floods a device port would grow the program's heap by
// all it sends. With the bound Qt leaves the rest in the kernel, and the
// peer's sends wait. Far above the longest reply of either protocol.
constexpr qint64 kReadBufferBytes = 64 * 1024;
// Replies waiting for a peer that reads slowly. Far above a reply of either
// protocol (a full scan is 3.4 KB); a peer that stopped reading loses
// whatever would pass it, whole replies at a time.
constexpr size_t kWriteQueueBytes = 64 * 1024;
// Unread input dropped at a close, so that the close ends the connection with
// a FIN rather than a reset, which may cost the peer replies still on their
// way to it.
constexpr size_t kDrainAtCloseBytes = 1024 * 1024;
// How often a connect in progress looks for an interrupt.
constexpr int kConnectSliceMsec = 10;

const char kInterrupted[] = "interrupted.";

long msec_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// An accepted client on a plain non-blocking descriptor, used by one thread
// (the physics thread). Input is read ahead into a bounded buffer; replies
// wait in a bounded queue that every call writes out as far as the kernel
// takes them, so no call waits for the peer unless given a time-out; the
// peer's end of sending leaves its replies going out.
class Served {
 public:
  explicit Served(int descriptor) : fd_(descriptor), in_(new char[kReadBufferBytes]) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Served() { close(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  const char* what() const { return error_.c_str(); }

  bool isConnected() {
    if (fd_ < 0) return false;
    writeOut();
    readIn();
    return !ended_ && !broken_;
  }

  int send(const char* data, int size) {
    if (fd_ < 0) return fail("no connection.");
    if (size <= 0) return 0;
    writeOut();
    if (broken_) return -1;
    const size_t pending = out_.size() - sent_;
    if (pending > 0 && pending + static_cast<size_t>(size) > kWriteQueueBytes) {
      error_ = "the peer does not read: reply dropped.";
      return 0;
    }
    out_.append(data, static_cast<size_t>(size));
    writeOut();
    return broken_ ? -1 : size;
  }

  int receive(char* data, int size, int timeout) {
    if (fd_ < 0) return fail("no connection.");
    if (size <= 0) return 0;
    writeOut();
    int stored = take(data, size);
    if (stored < size) {
      readIn();
      stored += take(data + stored, size - stored);
    }
    const auto start = std::chrono::steady_clock::now();
    while (stored < size && !ended_ && timeout > 0) {
      const long left = timeout - msec_since(start);
      if (left <= 0) break;
      pollfd p{fd_, static_cast<short>(POLLIN | (sent_ < out_.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
      writeOut();
      readIn();
      stored += take(data + stored, size - stored);
    }
    if (stored == 0 && ended_) return -1;
    return stored;
  }

  int size() {
    readIn();
    return static_cast<int>(pushed_.size() + (tail_ - head_));
  }

  void flush() { writeOut(); }

  void ungetc(char ch) {
    if (fd_ >= 0) pushed_.push_back(ch);
  }

  void close() {
    std::lock_guard<std::mutex> hold(closing_);
    if (fd_ < 0) return;
    // What the kernel takes now goes; the rest of the queue is lost.
    writeOut();
    char scratch[4096];
    for (size_t dropped = 0; dropped < kDrainAtCloseBytes;) {
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<size_t>(n);
      } else if (!(n < 0 && errno == EINTR)) {
        break;
      }
    }
    ::close(fd_);
    fd_ = -1;
  }

  // From another thread: the descriptor stays open (only close, in the
  // owning thread, closes it), and the owner's calls fail from now on.
  void interrupt() {
    std::lock_guard<std::mutex> hold(closing_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fail(const char* text) {
    error_ = text;
    return -1;
  }

  // Pushed-back bytes first (the last pushed comes first), then the buffer.
  int take(char* data, int size) {
    int n = 0;
    while (n < size && !pushed_.empty()) {
      data[n++] = pushed_.back();
      pushed_.pop_back();
    }
    const size_t count = std::min(static_cast<size_t>(size - n), tail_ - head_);
    std::memcpy(data + n, in_.get() + head_, count);
    head_ += count;
    if (head_ == tail_) head_ = tail_ = 0;
    return n + static_cast<int>(count);
  }

  // What has arrived, up to the bound; the rest waits in the kernel and holds
  // the peer back.
  void readIn() {
    if (ended_ || fd_ < 0) return;
    if (head_ > 0 && tail_ == static_cast<size_t>(kReadBufferBytes)) {
      std::memmove(in_.get(), in_.get() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    while (tail_ < static_cast<size_t>(kReadBufferBytes)) {
      const size_t room = static_cast<size_t>(kReadBufferBytes) - tail_;
      const ssize_t n = ::recv(fd_, in_.get() + tail_, room, MSG_DONTWAIT);
      if (n > 0) {
        tail_ += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < room) return;
        continue;
      }
      if (n == 0) {
        ended_ = true;
        error_ = "the remote host closed the connection.";
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ended_ = true;
        error_ = std::strerror(errno);
      }
      return;
    }
  }

  // As much of the queue as the kernel takes now.
  void writeOut() {
    while (sent_ < out_.size() && !broken_) {
      const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        // The peer reads no more: what waits for it is lost.
        broken_ = true;
        error_ = std::strerror(errno);
      }
    }
    if (sent_ == out_.size() || broken_) {
      out_.clear();
      sent_ = 0;
    } else if (sent_ >= kWriteQueueBytes / 2) {
      out_.erase(0, sent_);
      sent_ = 0;
    }
  }

  int fd_;
  std::mutex closing_;  // interrupt against close
  std::unique_ptr<char[]> in_;
  size_t head_ = 0;
  size_t tail_ = 0;
  std::string pushed_;
  std::string out_;
  size_t sent_ = 0;
  bool ended_ = false;   // end of input: the peer's close or a failed read
  bool broken_ = false;  // a send failed: the peer reads no more
  std::string error_ = "no error.";
};

// Lets the connection record a failed host lookup as the socket's error.
class Socket : public QTcpSocket {
 public:
  using QAbstractSocket::setSocketError;
  using QIODevice::setErrorString;
};

struct VisitingDelete {
  void operator()(QObject* object) const {
    if (object->thread() == nullptr) object->moveToThread(QThread::currentThread());
    delete object;
  }
};

bool is_connected(const QTcpSocket& socket) { return socket.state() == QAbstractSocket::ConnectedState; }

// Without an event loop, input and the peer's close reach the socket only
// when a wait reads them. Wait only when the descriptor shows something, so
// that a plain query never records a time-out as the socket's error. Data
// followed by the close takes two reads; the bound keeps a chatty peer from
// holding the caller.
void take_arrived(QTcpSocket& socket) {
  for (int pass = 0; pass < 4 && is_connected(socket); ++pass) {
    pollfd descriptor{static_cast<int>(socket.socketDescriptor()), POLLIN, 0};
    if (::poll(&descriptor, 1, 0) <= 0) return;
    socket.waitForReadyRead(0);
  }
}

// Connected, and the descriptor shows neither bytes nor the peer's close:
// read without taking the socket into the calling thread.
bool nothing_arrived(const QTcpSocket& socket) {
  if (!is_connected(socket)) return false;
  pollfd descriptor{static_cast<int>(socket.socketDescriptor()), POLLIN, 0};
  return ::poll(&descriptor, 1, 0) == 0;
}

// write only fills Qt's buffer; without an event loop nothing else sends it.
void write_out(QTcpSocket& socket) {
  socket.flush();
  const auto start = std::chrono::steady_clock::now();
  while (socket.bytesToWrite() > 0 && is_connected(socket)) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (spent >= kWriteOutMsec) return;
    if (!socket.waitForBytesWritten(static_cast<int>(kWriteOutMsec - spent))) return;
  }
}

// Small writes go out without waiting for the peer's acknowledgement of the
// previous ones: replies are sent in pieces and must not stall.
void send_at_once(QTcpSocket& socket) { socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); }

}  // namespace

struct TcpipSocket::Impl {
  // The client side; null for an accepted socket, which is served_.
  std::unique_ptr<Socket, VisitingDelete> socket_;
  std::unique_ptr<Served> served_;
  long baudrate_ = 0;
  std::string error_;
  std::atomic<bool> interrupted_{false};
  // A duplicate of the connected client's descriptor, so that interrupt can
  // shut the connection down from another thread while Qt may close its own
  // descriptor at any moment (the number could be reused meanwhile).
  std::mutex duplicateLock_;
  int duplicate_ = -1;

  Impl() : socket_(new Socket) {
    socket_->setReadBufferSize(kReadBufferBytes);
    park(socket_.get());
  }
  explicit Impl(int descriptor) : served_(new Served(descriptor)) {}
  ~Impl() { forgetDescriptor(); }

  bool interrupted() const { return interrupted_.load(); }

  void keepDescriptor() {
    std::lock_guard<std::mutex> hold(duplicateLock_);
    if (duplicate_ < 0)
      duplicate_ = ::fcntl(static_cast<int>(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    // An interrupt that came before the duplicate existed.
    if (interrupted_.load() && duplicate_ >= 0) ::shutdown(duplicate_, SHUT_RDWR);
  }
  // Once Qt has let the connection go: the duplicate would keep it open.
  void forgetDescriptor() {
    std::lock_guard<std::mutex> hold(duplicateLock_);
    if (duplicate_ >= 0) ::close(duplicate_);
    duplicate_ = -1;
  }
  void settle() {
    if (!is_connected(*socket_)) forgetDescriptor();
  }

  void failConnect(QAbstractSocket::SocketError error, const QString& text) {
    socket_->setSocketError(error);
    socket_->setErrorString(text);
  }

  // One address, within what is left of the time-out. The connect runs on a
  // descriptor of its own, polled in slices so that an interrupt ends it;
  // once connected, Qt takes the descriptor over.
  bool connectOne(const QHostAddress& address, quint16 port, std::chrono::steady_clock::time_point start) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(address.toIPv4Address());
      length = sizeof *a;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      std::memcpy(&a->sin6_addr, bytes.c, sizeof bytes.c);
      const QString scope = address.scopeId();
      if (!scope.isEmpty()) {
        bool numeric = false;
        const uint index = scope.toUInt(&numeric);
        a->sin6_scope_id = numeric ? index : ::if_nametoindex(scope.toLocal8Bit().constData());
      }
      length = sizeof *a;
    } else {
      failConnect(QAbstractSocket::UnsupportedSocketOperationError, QStringLiteral("Unsupported address."));
      return false;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failConnect(QAbstractSocket::UnknownSocketError, QString::fromLocal8Bit(std::strerror(errno)));
      return false;
    }
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) error = errno;
    while (error == EINPROGRESS || error == EINTR) {
      const long left = kConnectMsec - msec_since(start);
      if (interrupted() || left <= 0) {
        error = interrupted() ? EINTR : ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left, kConnectSliceMsec)));
      if (ready > 0) {
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      } else if (ready < 0 && errno != EINTR) {
        error = errno;
      }
    }
    if (error != 0) {
      ::close(fd);
      if (error == ETIMEDOUT) {
        failConnect(QAbstractSocket::SocketTimeoutError, QStringLiteral("Socket operation timed out"));
      } else if (error == EINTR) {
        failConnect(QAbstractSocket::UnknownSocketError, QString::fromLatin1(kInterrupted));
      } else {
        failConnect(
            error == ECONNREFUSED ? QAbstractSocket::ConnectionRefusedError : QAbstractSocket::NetworkError,
            QString::fromLocal8Bit(std::strerror(error)));
      }
      return false;
    }
    if (!socket_->setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
      ::close(fd);
      return false;
    }
    keepDescriptor();
    return true;
  }

  // The name is looked up here, in the calling thread: given a name, Qt
  // starts a lookup in its thread pool whenever the thread has an event
  // dispatcher, only to wait for it synchronously anyway. Each address is
  // tried in turn within the one time-out.
  bool connectTo(const QString& host, quint16 port) {
    QList<QHostAddress> addresses;
    QHostAddress literal;
    if (literal.setAddress(host)) {
      addresses.append(literal);
    } else {
      const QHostInfo info = QHostInfo::fromName(host);
      addresses = info.addresses();
      if (addresses.isEmpty()) {
        socket_->close();  // input left from an earlier connection goes
        socket_->setSocketError(QAbstractSocket::HostNotFoundError);
        socket_->setErrorString(info.errorString());
        return false;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    for (const QHostAddress& address : addresses) {
      if (msec_since(start) >= kConnectMsec || interrupted()) break;
      if (connectOne(address, port, start)) return true;
    }
    return false;
  }
};

TcpipSocket::TcpipSocket() : pImpl(std::make_unique<Impl>()) {}

TcpipSocket::TcpipSocket(std::unique_ptr<Impl> impl) : pImpl(std::move(impl)) {}

TcpipSocket::~TcpipSocket() = default;

std::unique_ptr<TcpipSocket> TcpipSocket::adopt(std::intptr_t descriptor) {
  // A plain descriptor, no Qt object: the physics thread calls it every
  // simulated millisecond, and Qt closes the whole socket at the peer's end
  // of sending, when replies may still be owed.
  return std::unique_ptr<TcpipSocket>(new TcpipSocket(std::make_unique<Impl>(static_cast<int>(descriptor))));
}

const char* TcpipSocket::what() {
  Impl& d = *pImpl;
  if (d.interrupted()) return kInterrupted;
  if (d.served_) return d.served_->what();
  ThreadVisit visit(d.socket_.get());
  d.error_ = d.socket_->errorString().toStdString();
  return d.error_.c_str();
}

bool TcpipSocket::connect(const char* device, long baudrate) {
  Impl& d = *pImpl;
  // Only a client connects; an interrupt lasts until here.
  if (d.served_) return false;
  d.interrupted_.store(false);
  d.forgetDescriptor();
  QTcpSocket& socket = *d.socket_;
  ThreadVisit visit(&socket);
  // A socket that is not unconnected (even one still closing) refuses to
  // connect again.
  if (socket.state() != QAbstractSocket::UnconnectedState) socket.abort();
  const auto port = static_cast<quint16>(static_cast<unsigned long>(baudrate));
  if (!d.connectTo(QString::fromLocal8Bit(device ? device : ""), port)) return false;
  send_at_once(socket);
  if (d.interrupted()) {
    socket.abort();
    d.forgetDescriptor();
    return false;
  }
  return true;
}

void TcpipSocket::disconnect() {
  Impl& d = *pImpl;
  if (d.served_) {
    d.served_->close();
    return;
  }
  QTcpSocket& socket = *d.socket_;
  ThreadVisit visit(&socket);
  socket.disconnectFromHost();
  // Unsent bytes leave the socket closing, which nothing would finish.
  if (socket.state() != QAbstractSocket::UnconnectedState && !d.interrupted()) {
    socket.waitForDisconnected(kWriteOutMsec);
  }
  if (socket.state() != QAbstractSocket::UnconnectedState) socket.abort();
  d.forgetDescriptor();
}

bool TcpipSocket::setBaudrate(long baudrate) {
  pImpl->baudrate_ = baudrate;
  return true;
}

long TcpipSocket::baudrate() { return pImpl->baudrate_; }

bool TcpipSocket::isConnected() {
  Impl& d = *pImpl;
  if (d.interrupted()) return false;
  if (d.served_) return d.served_->isConnected();
  QTcpSocket& socket = *d.socket_;
  // Connected with nothing on the descriptor (no bytes, no close) stays
  // connected; only something that arrived needs the socket taken into this
  // thread.
  if (nothing_arrived(socket)) return true;
  ThreadVisit visit(&socket);
  take_arrived(socket);
  d.settle();
  return is_connected(socket);
}

int TcpipSocket::send(const char* data, int size) {
  Impl& d = *pImpl;
  if (d.interrupted()) return -1;
  if (d.served_) return d.served_->send(data, size);
  if (size <= 0) return 0;
  QTcpSocket& socket = *d.socket_;
  ThreadVisit visit(&socket);
  // A socket that never connected is not open, and Qt would warn.
  if (!socket.isOpen()) return -1;
  const qint64 written = socket.write(data, size);
  if (written < 0) return -1;
  write_out(socket);
  d.settle();
  // write only buffered the bytes; a connection that broke while they went
  // out may have lost them.
  if (!is_connected(socket) || d.interrupted()) return -1;
  return static_cast<int>(written);
}

int TcpipSocket::receive(char* data, int size, int timeout) {
  Impl& d = *pImpl;
  if (d.interrupted()) return -1;
  if (d.served_) return d.served_->receive(data, size, timeout);
  if (size <= 0) return 0;
  QTcpSocket& socket = *d.socket_;
  // A 0 ms receive that finds nothing buffered and nothing on the descriptor
  // has its answer without taking the socket into this thread.
  if (timeout <= 0 && socket.bytesAvailable() == 0 && nothing_arrived(socket)) return 0;
  ThreadVisit visit(&socket);
  if (!socket.isOpen()) {
    d.settle();
    return -1;
  }
  int stored = 0;
  for (;;) {
    const qint64 n = socket.read(data + stored, size - stored);
    if (n < 0) {
      d.settle();
      return static_cast<int>(n);
    }
    stored += static_cast<int>(n);
    if (stored >= size) return size;
    // Arrived bytes reach Qt's buffer only through a wait, even a 0 ms one.
    if (!socket.waitForReadyRead(std::max(timeout, 0))) {
      d.settle();
      if (d.interrupted()) return -1;
      // The wait that finds the peer gone gives no bytes; so that the caller
      // sees the close now rather than at the next call, nothing at all and
      // no connection is a failure.
      if (stored == 0 && !is_connected(socket)) return -1;
      return stored;
    }
  }
}

int TcpipSocket::size() {
  Impl& d = *pImpl;
  if (d.interrupted()) return 0;
  if (d.served_) return d.served_->size();
  QTcpSocket& socket = *d.socket_;
  ThreadVisit visit(&socket);
  take_arrived(socket);
  d.settle();
  return static_cast<int>(socket.bytesAvailable());
}

void TcpipSocket::flush() {
  Impl& d = *pImpl;
  if (d.interrupted()) return;
  if (d.served_) {
    d.served_->flush();
    return;
  }
  QTcpSocket& socket = *d.socket_;
  ThreadVisit visit(&socket);
  write_out(socket);
  d.settle();
}

void TcpipSocket::clear() {
  char scratch[kClearChunk];
  while (receive(scratch, kClearChunk, 0) == kClearChunk) {
  }
}

void TcpipSocket::ungetc(int ch) {
  Impl& d = *pImpl;
  if (d.interrupted()) return;
  if (d.served_) {
    d.served_->ungetc(static_cast<char>(ch));
    return;
  }
  QTcpSocket& socket = *d.socket_;
  ThreadVisit visit(&socket);
  if (socket.isOpen()) socket.ungetChar(static_cast<char>(ch));
}

void TcpipSocket::interrupt() {
  Impl& d = *pImpl;
  d.interrupted_.store(true);
  if (d.served_) {
    d.served_->interrupt();
    return;
  }
  std::lock_guard<std::mutex> hold(d.duplicateLock_);
  if (d.duplicate_ >= 0) ::shutdown(d.duplicate_, SHUT_RDWR);
}

}  // namespace tarn
