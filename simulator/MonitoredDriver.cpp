#include "MonitoredDriver.h"

#include <mutex>
#include <set>

namespace tarn {

namespace {

struct ExchangeSockets {
  std::mutex mutex;
  std::set<TcpipSocket*> sockets;
};

// Never destroyed: a script's device object may be collected at exit.
ExchangeSockets& exchange_sockets() {
  static ExchangeSockets* s = new ExchangeSockets;
  return *s;
}

}  // namespace

void add_exchange_socket(TcpipSocket* socket) {
  ExchangeSockets& s = exchange_sockets();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sockets.insert(socket);
}

void remove_exchange_socket(TcpipSocket* socket) {
  ExchangeSockets& s = exchange_sockets();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sockets.erase(socket);
}

void interrupt_device_exchanges() {
  ExchangeSockets& s = exchange_sockets();
  // Held throughout: a socket is not destroyed while it is interrupted.
  std::lock_guard<std::mutex> lock(s.mutex);
  for (TcpipSocket* socket : s.sockets) socket->interrupt();
}

}  // namespace tarn
