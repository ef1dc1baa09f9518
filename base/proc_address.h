#pragma once
// Looks an export up with the type of its own declaration, so that a changed
// signature in a shared header is a compile error rather than a bad call.
#include <windows.h>

#include <string.h>

template <typename Fn>
[[nodiscard]] Fn GetProcAddressAs(HMODULE hModule, const char* pszName) {
  static_assert(sizeof(Fn) == sizeof(FARPROC), "function pointer size");
  const FARPROC pfn = GetProcAddress(hModule, pszName);
  Fn result;
  memcpy(&result, &pfn, sizeof(result));
  return result;
}

// The export named by a declaration in scope, with that declaration's type:
// GET_PROC_ADDRESS_BY_DECLARATION(hModule, FreeSid). Type and name come from the
// one token, so they cannot disagree.
#define GET_PROC_ADDRESS_BY_DECLARATION(hModule, function) GetProcAddressAs<decltype(&::function)>((hModule), #function)
