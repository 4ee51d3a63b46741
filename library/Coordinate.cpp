#include "Coordinate.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <map>

namespace tarn {

struct Coordinate::Impl {
  struct Child {
    Coordinate* frame;
    Position<long> origin;
  };

  Coordinate* parent_ = nullptr;
  std::map<Coordinate const*, Child> children_;
};

namespace {

// Set by the root's destructor at exit. A frame held by a static that was made
// before the root (a registry first used before any frame) is destroyed after
// it and must then leave the root's table alone.
std::atomic<Coordinate const*> destroyed_root{nullptr};

// Each coordinate to the nearest millimetre, a half to the even neighbour:
// nearbyint in the default rounding mode (std::round would take 2.5 to 3).
Position<long> rotated(Position<long> const& p, double radians) {
  double const c = std::cos(radians);
  double const s = std::sin(radians);
  double const x = static_cast<double>(p.x);
  double const y = static_cast<double>(p.y);
  double const cx = c * x;
  double const sy = s * y;
  double const sx = s * x;
  double const cy = c * y;
  return Position<long>(static_cast<long>(std::nearbyint(cx - sy)),
                        static_cast<long>(std::nearbyint(sx + cy)), p.angle);
}

// A root pose expressed in frame g, the levels applied from the root down.
Position<long> fromRoot(Position<long> const& p, Coordinate const* g) {
  if (g == Coordinate::root()) return p;
  Coordinate const* const parent = g->parent();
  Position<long> const a = fromRoot(p, parent);
  Position<long> const off = parent->offset(g);
  return rotated(Position<long>(a.x - off.x, a.y - off.y, a.angle - off.angle), -off.rad());
}

}  // namespace

Coordinate::Coordinate(Coordinate* parent) : pImpl(std::make_unique<Impl>()) {
  pImpl->parent_ = parent;
}

Coordinate::Coordinate() : Coordinate(root()) {
  setOriginTo(Position<long>(), root());
}

void Coordinate::updateOrigin() const {}

Coordinate::~Coordinate() {
  Coordinate* const parent = pImpl->parent_;
  if (parent == nullptr) {
    destroyed_root.store(this);
  } else if (parent != destroyed_root.load()) {
    parent->pImpl->children_.erase(this);
  }
}

Coordinate* Coordinate::root() {
  static Coordinate the_root(nullptr);
  return &the_root;
}

Coordinate* Coordinate::parent() const { return pImpl->parent_; }

void Coordinate::setOriginTo(Position<long> const& origin, Coordinate* parent) {
  assert(pImpl->parent_ != nullptr && "the root is not re-parented");
  assert(parent != nullptr && parent != this);
  pImpl->parent_->pImpl->children_.erase(this);
  parent->pImpl->children_.insert_or_assign(this, Impl::Child{this, origin});
  pImpl->parent_ = parent;
}

Position<long> Coordinate::offset(Coordinate const* child) const {
  auto const it = pImpl->children_.find(child);
  if (it == pImpl->children_.end()) {
    // The misspelling is the message's documented text.
    std::fputs("Coordinte::offset(): no child.\n", stderr);
    return Position<long>();
  }
  return it->second.origin;
}

std::set<Coordinate*> Coordinate::children() const {
  std::set<Coordinate*> frames;
  for (auto const& entry : pImpl->children_) frames.insert(entry.second.frame);
  return frames;
}

Position<long> Coordinate::convertFrom(Position<long> const& position, Coordinate const* source) const {
  assert(source != nullptr);
  updateOrigin();
  source->updateOrigin();

  // Always up to the root; no common ancestor is sought.
  Coordinate const* const top = root();
  Position<long> cur = position;
  for (Coordinate const* f = source; f != top; f = f->parent()) {
    Position<long> const off = f->parent()->offset(f);
    cur = rotated(cur, off.rad());
    cur.x += off.x;
    cur.y += off.y;
    cur.angle += off.angle;
  }
  return fromRoot(cur, this);
}

}  // namespace tarn
