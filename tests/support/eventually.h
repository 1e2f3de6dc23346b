// Waiting in a test for something another process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace lorvane::testing {

/// Asks `holds` until it is true, every `step`, for at most `timeout`;
/// whether it came true. It is asked at once, and once more at the end.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace lorvane::testing
