#pragma once
// Looks an export up with the type of its own declaration, so that a changed
// signature in a shared header is a compile error rather than a bad call.
#include <windows.h>

#include <string.h>

template <typename Fn>
Fn GetProcAddressAs(HMODULE hModule, const char* pszName) {
  static_assert(sizeof(Fn) == sizeof(FARPROC), "function pointer size");
  const FARPROC pfn = GetProcAddress(hModule, pszName);
  Fn result;
  memcpy(&result, &pfn, sizeof(result));
  return result;
}
