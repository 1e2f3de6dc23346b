// The failure a call ends with, for the tests of failures. Header-only and
// free of GoogleTest, as the fakes are.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "runtime/door_failure.h"

namespace lorvane::testing {

/// The message of the DoorFailure that `call` raises, or nullopt when it
/// returns; `place`, when given, is set to the failure's place.
template <typename Call>
std::optional<std::string> failureOf(Call&& call, std::string* place = nullptr) {
  try {
    std::forward<Call>(call)();
  } catch (const DoorFailure& f) {
    if (place != nullptr) *place = f.place();
    return f.message();
  }
  return std::nullopt;
}

}  // namespace lorvane::testing
