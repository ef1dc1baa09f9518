// What every verb's failure line adds after its own words.
#include <windows.h>

#include <wchar.h>

#include <gtest/gtest.h>

#include "verb_failure_line.h"

namespace {

// Access denied is what a console without elevation gets from the SCM for a
// verb that changes a service: the line says how to run it instead.
TEST(VerbFailureLine, AccessDeniedSaysToRunElevated) {
  EXPECT_NE(wcsstr(ElevationHint(ERROR_ACCESS_DENIED), L"elevated console"), nullptr);
  const DWORD others[] = {ERROR_SERVICE_DOES_NOT_EXIST, ERROR_DUPLICATE_SERVICE_NAME, ERROR_INVALID_NAME, 0};
  for (const DWORD error : others) {
    EXPECT_STREQ(ElevationHint(error), L"") << error;
  }
}

}  // namespace
