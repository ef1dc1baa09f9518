// A program built with UNICODE (as the benchmark is, with -municode) reaches
// the same StartService member as the product: <winsvc.h> makes the name a
// macro, and were the member renamed by it, this file would not link.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "ntservc.h"

namespace {

TEST(CNTServiceUnicode, StartServiceIsOneSymbolWhateverUnicodeSays) {
  BOOL (CNTService::*pfnStart)() = &CNTService::StartService;
  EXPECT_NE(pfnStart, nullptr);
}

}  // namespace
