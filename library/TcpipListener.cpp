#include "TcpipListener.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QThread>
#include <algorithm>
#include <deque>

#include "QtThreadVisit.h"
#include "TcpipSocket.h"

namespace tarn {
namespace {

// Keeps the descriptors of accepted clients instead of making sockets: a
// socket that QTcpServer makes is its child, made in whatever thread accepts,
// and would be freed by the server as well as by its owner.
class Server : public QTcpServer {
 public:
  std::deque<qintptr> waiting;

  void dropWaiting() {
    for (qintptr descriptor : waiting) ::close(static_cast<int>(descriptor));
    waiting.clear();
  }

 protected:
  void incomingConnection(qintptr descriptor) override { waiting.push_back(descriptor); }
};

}  // namespace

struct TcpipListener::Impl {
  const char* error = "no error.";
  const char* name = "unknown";
  Server server;

  Impl() { park(&server); }
  ~Impl() {
    if (server.thread() == nullptr) server.moveToThread(QThread::currentThread());
    server.dropWaiting();
  }
};

TcpipListener::TcpipListener() : pImpl(std::make_unique<Impl>()) {}

TcpipListener::~TcpipListener() = default;

bool TcpipListener::listen(int port) {
  Server& server = pImpl->server;
  ThreadVisit visit(&server);
  // Qt warns on a second listen; a listener keeps its first port.
  if (server.isListening()) return false;
  return server.listen(QHostAddress(QHostAddress::LocalHost),
                       static_cast<quint16>(static_cast<unsigned int>(port)));
}

std::unique_ptr<Connection> TcpipListener::accept(int timeout) {
  Server& server = pImpl->server;
  ThreadVisit visit(&server);
  if (server.waiting.empty()) server.waitForNewConnection(std::max(timeout, 0));
  while (!server.waiting.empty()) {
    const qintptr descriptor = server.waiting.front();
    server.waiting.pop_front();
    if (std::unique_ptr<TcpipSocket> client = TcpipSocket::adopt(descriptor)) return client;
  }
  return nullptr;
}

void TcpipListener::close() {
  Server& server = pImpl->server;
  ThreadVisit visit(&server);
  server.close();
  server.dropWaiting();
}

const char* TcpipListener::what() const { return pImpl->error; }

const char* TcpipListener::name() const { return pImpl->name; }

}  // namespace tarn
