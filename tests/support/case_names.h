#pragma once
// Names of the cases of parameterised tests.
#include <gtest/gtest.h>

#include <string>

#include "test_env.h"

namespace orvotest {

// Names each case after its `label`, as TestNameOf makes it, so that a failed
// case names its row.
struct NameByLabel {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return TestNameOf(info.param.label);
  }
};

}  // namespace orvotest
