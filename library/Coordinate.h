#ifndef TARN_LIBRARY_COORDINATE_H
#define TARN_LIBRARY_COORDINATE_H

#include <memory>
#include <set>

#include "Position.h"

namespace tarn {

// A node in the tree of planar coordinate frames. Each parent
// keeps the origin of every child in its own coordinates; convertFrom walks
// up to the process-wide root and down again, rounding each rotation to whole
// millimetres.
//
// Threads: the tree has no lock, by design. Frames are created, re-parented
// and destroyed by one thread at a time, and never while another thread is
// inside convertFrom, offset or children; those only read and may run
// concurrently with each other.
class Coordinate {
 public:
  // A child of the root at origin (0, 0, 0 rad).
  Coordinate();

  // A hook called on both frames at the start of convertFrom; empty here.
  virtual void updateOrigin() const;
  // Leaves the parent's table. Children are not visited: a frame must be
  // destroyed after its children.
  virtual ~Coordinate();

  Coordinate(Coordinate const&) = delete;
  Coordinate& operator=(Coordinate const&) = delete;

  // The one process-wide root, made on first call, destroyed at exit.
  static Coordinate* root();

  // Null for the root only.
  Coordinate* parent() const;

  // Moves this frame into parent's table with the given origin, replacing any
  // entry it already has there. Not for the root; parent is neither null nor
  // this frame nor one of its descendants.
  void setOriginTo(Position<long> const& origin, Coordinate* parent);

  // The stored origin of a child; (0, 0, 0 rad) and a message on the standard
  // error stream when child is not one.
  Position<long> offset(Coordinate const* child) const;

  std::set<Coordinate*> children() const;

  // position, given in source (never null), expressed in this frame.
  Position<long> convertFrom(Position<long> const& position, Coordinate const* source) const;

 private:
  // Only records the parent, without entering its table: makes the root.
  explicit Coordinate(Coordinate* parent);

  struct Impl;
  std::unique_ptr<Impl> pImpl;
};

}  // namespace tarn

#endif  // TARN_LIBRARY_COORDINATE_H
