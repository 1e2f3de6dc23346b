// The name gtest gives each row of a table of cases.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace lorvane::testing {

/// Names each instance of a parameterised test after the `name` field of its
/// case (a string or string_view that gtest accepts as a test name); for the
/// last argument of INSTANTIATE_TEST_SUITE_P.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
    return std::string(row.param.name);
  }
};

}  // namespace lorvane::testing
