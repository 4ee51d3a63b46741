#include "ScalableTicks.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "ticks.h"

namespace tarn {

namespace {

// The difference of two readings in 32-bit two's complement, so a source
// that wraps still gives the time between them.
int difference(int later, int earlier) {
  const std::uint32_t d = static_cast<std::uint32_t>(later) - static_cast<std::uint32_t>(earlier);
  return d <= INT_MAX ? static_cast<int>(d) : static_cast<int>(static_cast<std::int64_t>(d) - 4294967296LL);
}

int saturate(double value) {
  // A NaN rate (or 0 ms at an infinite rate) adds nothing.
  if (std::isnan(value)) return 0;
  if (value >= INT_MAX) return INT_MAX;
  if (value <= INT_MIN) return INT_MIN;
  return static_cast<int>(value);  // toward zero
}

int saturating_sum(int a, int b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > INT_MAX) return INT_MAX;
  if (sum < INT_MIN) return INT_MIN;
  return static_cast<int>(sum);
}

}  // namespace

struct ScalableTicks::Impl {
  TicksFunction source_ = tarn::ticks;
  double rate_ = 1.0;
  int total_ = 0;  // scaled milliseconds banked so far
  bool running_ = false;
  int base_ = source_();  // source reading at which the current stretch began
  // Source milliseconds since base, followed from reading to reading: one
  // 32-bit difference spans less than 24.9 days, a stretch may last longer.
  std::int64_t span_ = 0;
  int last_ = base_;

  // Each call reads the source once; the fraction of a millisecond is dropped.
  int elapsed() {
    const int now = source_();
    span_ += difference(now, last_);
    last_ = now;
    return saturate(static_cast<double>(span_) * rate_);
  }
  void bank() { total_ = saturating_sum(total_, elapsed()); }
  void rebase() {
    base_ = source_();
    last_ = base_;
    span_ = 0;
  }
};

ScalableTicks::ScalableTicks() : pImpl(std::make_unique<Impl>()) {}

ScalableTicks::~ScalableTicks() = default;

void ScalableTicks::setTicksFunction(TicksFunction fn) {
  if (fn) pImpl->source_ = std::move(fn);
}

int ScalableTicks::ticks() const {
  return pImpl->running_ ? saturating_sum(pImpl->total_, pImpl->elapsed()) : pImpl->total_;
}

void ScalableTicks::play() {
  Impl& d = *pImpl;
  if (d.running_) {
    d.bank();
    d.rate_ = 1.0;
  }
  d.running_ = true;
  d.rebase();
}

void ScalableTicks::pause() {
  Impl& d = *pImpl;
  if (!d.running_) return;
  d.bank();
  d.running_ = false;
}

void ScalableTicks::start() {
  pImpl->running_ = true;
  pImpl->rebase();
}

void ScalableTicks::moreFaster() {
  Impl& d = *pImpl;
  if (d.running_) d.bank();
  d.rate_ *= 2.0;
  d.rebase();
}

void ScalableTicks::moreSlower() {
  Impl& d = *pImpl;
  if (d.running_) d.bank();
  d.rate_ *= 0.5;
  d.rebase();
}

}  // namespace tarn
