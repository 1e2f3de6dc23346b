/*
 * Queues bytes first in, first out; keeping a count beside the head index tells a full ring from
 * an empty one.
 */
#include "link/receive_buffer.h"

namespace lorvane {

std::size_t ReceiveBuffer::append(const unsigned char* bytes, std::size_t count) {
  std::size_t kept = count < room() ? count : room();
  for (std::size_t i = 0; i < kept; ++i) {
    // With head_ 2047 and count_ 1 the byte goes to index 0.
    bytes_[(head_ + count_) % LINK_BUFFER_BYTES] = bytes[i];
    ++count_;
  }
  return kept;
}

int ReceiveBuffer::take() {
  if (count_ == 0) return -1;
  int b = bytes_[head_];
  head_ = (head_ + 1) % LINK_BUFFER_BYTES;
  --count_;
  return b;
}

}  // namespace lorvane
