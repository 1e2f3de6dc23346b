// The link's receive buffer: a ring of LINK_BUFFER_BYTES bytes. The link
// reads from the line only as much as there is room for, so what arrives
// while it is full waits in the kernel, in order, until there is room again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/serial_link.h"

namespace lorvane {

class ReceiveBuffer {
 public:
  /// Appends as many of the `count` bytes as there is room for, in order;
  /// returns how many were kept (the rest are dropped: callers offer no more
  /// than room()).
  std::size_t append(const unsigned char* bytes, std::size_t count);
  /// Takes out the oldest byte; -1 when empty.
  int take();
  /// Discards every byte held.
  void clear() { head_ = 0; count_ = 0; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t room() const { return LINK_BUFFER_BYTES - count_; }

 private:
  std::array<unsigned char, LINK_BUFFER_BYTES> bytes_{};
  std::size_t head_ = 0;   // index of the oldest byte
  std::size_t count_ = 0;  // bytes held
};

}  // namespace lorvane
