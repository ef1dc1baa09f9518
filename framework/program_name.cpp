#include "program_name.h"

#include <windows.h>

#include <memory>

namespace {

// A module path no longer than the extended path limit.
constexpr DWORD kModulePathChars = 32768;
// A file name's longest component, and its NUL.
constexpr size_t kNameChars = 256;

template <typename Char>
struct ProgramName {
  Char sz[kNameChars] = {};

  template <typename GetPath>
  ProgramName(GetPath getPath, const Char* pUnknown) {
    const std::unique_ptr<Char[]> path(new Char[kModulePathChars]);
    const DWORD cch = getPath(nullptr, path.get(), kModulePathChars);
    size_t uStart = 0;
    size_t uEnd = cch < kModulePathChars ? cch : 0;
    for (size_t i = 0; i < uEnd; ++i) {
      if (path[i] == Char('\\') || path[i] == Char('/')) uStart = i + 1;
    }
    // ".exe" in any letter case: the extension the system adds for the user.
    if (uEnd - uStart > 4) {
      const Char* pExt = path.get() + uEnd - 4;
      if (pExt[0] == Char('.') && (pExt[1] | 0x20) == Char('e') && (pExt[2] | 0x20) == Char('x') &&
          (pExt[3] | 0x20) == Char('e')) {
        uEnd -= 4;
      }
    }
    const Char* pFrom = path.get() + uStart;
    size_t cchName = uEnd - uStart;
    if (cchName == 0 || cchName >= kNameChars) {
      pFrom = pUnknown;
      for (cchName = 0; pUnknown[cchName] != Char(0);) ++cchName;
    }
    for (size_t i = 0; i < cchName; ++i) sz[i] = pFrom[i];
    sz[cchName] = Char(0);
  }
};

}  // namespace

const char* ProgramNameA() {
  static const ProgramName<char> s_name(GetModuleFileNameA, "this program");
  return s_name.sz;
}

const wchar_t* ProgramNameW() {
  static const ProgramName<wchar_t> s_name(GetModuleFileNameW, L"this program");
  return s_name.sz;
}
