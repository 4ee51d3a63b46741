#include "TcpipSocket.h"

#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QString>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <chrono>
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
  std::unique_ptr<Socket, VisitingDelete> socket_;
  long baudrate_ = 0;
  std::string error_;

  Impl() : socket_(new Socket) {
    socket_->setReadBufferSize(kReadBufferBytes);
    park(socket_.get());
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
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      if (spent >= kConnectMsec) break;
      socket_->connectToHost(address, port, QIODevice::ReadWrite);
      if (socket_->waitForConnected(static_cast<int>(kConnectMsec - spent))) return true;
      if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
    }
    return false;
  }
};

TcpipSocket::TcpipSocket() : pImpl(std::make_unique<Impl>()) {}

TcpipSocket::TcpipSocket(std::unique_ptr<Impl> impl) : pImpl(std::move(impl)) {}

TcpipSocket::~TcpipSocket() = default;

std::unique_ptr<TcpipSocket> TcpipSocket::adopt(std::intptr_t descriptor) {
  auto impl = std::make_unique<Impl>();
  QTcpSocket& socket = *impl->socket_;
  {
    ThreadVisit visit(&socket);
    if (!socket.setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
      ::close(static_cast<int>(descriptor));
      return nullptr;
    }
    send_at_once(socket);
  }
  return std::unique_ptr<TcpipSocket>(new TcpipSocket(std::move(impl)));
}

const char* TcpipSocket::what() {
  ThreadVisit visit(pImpl->socket_.get());
  pImpl->error_ = pImpl->socket_->errorString().toStdString();
  return pImpl->error_.c_str();
}

bool TcpipSocket::connect(const char* device, long baudrate) {
  QTcpSocket& socket = *pImpl->socket_;
  ThreadVisit visit(&socket);
  // A socket that is not unconnected (even one still closing) refuses to
  // connect again.
  if (socket.state() != QAbstractSocket::UnconnectedState) socket.abort();
  const auto port = static_cast<quint16>(static_cast<unsigned long>(baudrate));
  if (!pImpl->connectTo(QString::fromLocal8Bit(device ? device : ""), port)) return false;
  send_at_once(socket);
  return true;
}

void TcpipSocket::disconnect() {
  QTcpSocket& socket = *pImpl->socket_;
  ThreadVisit visit(&socket);
  socket.disconnectFromHost();
  // Unsent bytes leave the socket closing, which nothing would finish.
  if (socket.state() != QAbstractSocket::UnconnectedState) socket.waitForDisconnected(kWriteOutMsec);
  if (socket.state() != QAbstractSocket::UnconnectedState) socket.abort();
}

bool TcpipSocket::setBaudrate(long baudrate) {
  pImpl->baudrate_ = baudrate;
  return true;
}

long TcpipSocket::baudrate() { return pImpl->baudrate_; }

bool TcpipSocket::isConnected() {
  QTcpSocket& socket = *pImpl->socket_;
  // The drive controller asks every simulated millisecond. Connected with
  // nothing on the descriptor (no bytes, no close) stays connected; only
  // something that arrived needs the socket taken into this thread.
  if (nothing_arrived(socket)) return true;
  ThreadVisit visit(&socket);
  take_arrived(socket);
  return is_connected(socket);
}

int TcpipSocket::send(const char* data, int size) {
  if (size <= 0) return 0;
  QTcpSocket& socket = *pImpl->socket_;
  ThreadVisit visit(&socket);
  // A socket that never connected is not open, and Qt would warn.
  if (!socket.isOpen()) return -1;
  const qint64 written = socket.write(data, size);
  if (written < 0) return -1;
  write_out(socket);
  // write only buffered the bytes; a connection that broke while they went
  // out may have lost them.
  if (!is_connected(socket)) return -1;
  return static_cast<int>(written);
}

int TcpipSocket::receive(char* data, int size, int timeout) {
  if (size <= 0) return 0;
  QTcpSocket& socket = *pImpl->socket_;
  // A device polls its client every simulated millisecond, mostly finding
  // nothing: with nothing buffered and nothing on the descriptor, a 0 ms
  // receive has its answer without taking the socket into this thread.
  if (timeout <= 0 && socket.bytesAvailable() == 0 && nothing_arrived(socket)) return 0;
  ThreadVisit visit(&socket);
  if (!socket.isOpen()) return -1;
  int stored = 0;
  for (;;) {
    const qint64 n = socket.read(data + stored, size - stored);
    if (n < 0) return static_cast<int>(n);
    stored += static_cast<int>(n);
    if (stored >= size) return size;
    // Arrived bytes reach Qt's buffer only through a wait, even a 0 ms one.
    if (!socket.waitForReadyRead(std::max(timeout, 0))) {
      // The wait that finds the peer gone gives no bytes; so that the caller
      // sees the close now rather than at the next call, nothing at all and
      // no connection is a failure.
      if (stored == 0 && !is_connected(socket)) return -1;
      return stored;
    }
  }
}

int TcpipSocket::size() {
  QTcpSocket& socket = *pImpl->socket_;
  ThreadVisit visit(&socket);
  take_arrived(socket);
  return static_cast<int>(socket.bytesAvailable());
}

void TcpipSocket::flush() {
  QTcpSocket& socket = *pImpl->socket_;
  ThreadVisit visit(&socket);
  write_out(socket);
}

void TcpipSocket::clear() {
  char scratch[kClearChunk];
  while (receive(scratch, kClearChunk, 0) == kClearChunk) {
  }
}

void TcpipSocket::ungetc(int ch) {
  QTcpSocket& socket = *pImpl->socket_;
  ThreadVisit visit(&socket);
  if (socket.isOpen()) socket.ungetChar(static_cast<char>(ch));
}

}  // namespace tarn
