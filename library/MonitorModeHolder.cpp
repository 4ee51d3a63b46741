#include "MonitorModeHolder.h"

namespace tarn {

// No lock: the one write happens before the threads that read it start.
struct MonitorModeHolder::pImpl {
  MonitorMode mode = Unspecified;
};

MonitorModeHolder::MonitorModeHolder() : pimpl(new pImpl) {}

MonitorModeHolder::~MonitorModeHolder() = default;

MonitorModeHolder* MonitorModeHolder::object() {
  static MonitorModeHolder holder;
  return &holder;
}

void MonitorModeHolder::setMode(MonitorMode mode) {
  if (pimpl->mode == Unspecified) {
    pimpl->mode = mode;
  }
}

MonitorMode MonitorModeHolder::mode() const { return pimpl->mode; }

}  // namespace tarn
