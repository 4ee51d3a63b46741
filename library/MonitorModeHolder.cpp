#include "MonitorModeHolder.h"

namespace tarn {

// No lock: the one write happens before the threads that read it start.
struct MonitorModeHolder::Impl {
  MonitorMode mode_ = Unspecified;
};

MonitorModeHolder::MonitorModeHolder() : pImpl(new Impl) {}

MonitorModeHolder::~MonitorModeHolder() = default;

MonitorModeHolder* MonitorModeHolder::object() {
  static MonitorModeHolder holder;
  return &holder;
}

void MonitorModeHolder::setMode(MonitorMode mode) {
  if (pImpl->mode_ == Unspecified) {
    pImpl->mode_ = mode;
  }
}

MonitorMode MonitorModeHolder::mode() const { return pImpl->mode_; }

}  // namespace tarn
