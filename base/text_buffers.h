#pragma once
// Bounded copies and formats into fixed text buffers: the result is always
// NUL-terminated, and a text that does not fit is cut, never overrun.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "companion_api.h"

// Copies at most cbDest - 1 bytes of pszSource and a NUL.
inline void CopyText(char* pszDest, size_t cbDest, const char* pszSource) {
  if (cbDest == 0) return;
  const size_t cch = pszSource != nullptr ? strnlen(pszSource, cbDest - 1) : 0;
  memcpy(pszDest, pszSource, cch);
  pszDest[cch] = '\0';
}

template <size_t N>
inline void CopyText(char (&szDest)[N], const char* pszSource) {
  CopyText(szDest, N, pszSource);
}

inline void FormatTextV(char* pszDest, size_t cbDest, const char* pszFormat, va_list args) {
  if (cbDest == 0) return;
  const int n = _vsnprintf(pszDest, cbDest - 1, pszFormat, args);
  if (n < 0 || static_cast<size_t>(n) >= cbDest - 1) pszDest[cbDest - 1] = '\0';
}

inline void FormatText(char* pszDest, size_t cbDest, const char* pszFormat, ...) ORVO_PRINTF_FORMAT(3, 4);
inline void FormatText(char* pszDest, size_t cbDest, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatTextV(pszDest, cbDest, pszFormat, args);
  va_end(args);
}

template <size_t N>
inline void FormatInto(char (&szDest)[N], const char* pszFormat, ...) ORVO_PRINTF_FORMAT(2, 3);
template <size_t N>
inline void FormatInto(char (&szDest)[N], const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatTextV(szDest, N, pszFormat, args);
  va_end(args);
}
