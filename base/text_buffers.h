#pragma once
// Bounded copies and formats into fixed text buffers: the result is always
// NUL-terminated and never overruns. A copy either cuts a text that does not
// fit (CopyTextCut) or refuses it (CopyTextWhole); FormatInto cuts and says so.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "companion_api.h"

// Messages and names formatted for the trace: one buffer of this size each.
constexpr size_t kMessageBufferBytes = 500;

// Copies at most cbDest - 1 bytes of pszSource and a NUL.
inline void CopyTextCut(char* pszDest, size_t cbDest, const char* pszSource) {
  if (cbDest == 0) return;
  const size_t cch = pszSource != nullptr ? strnlen(pszSource, cbDest - 1) : 0;
  memcpy(pszDest, pszSource, cch);
  pszDest[cch] = '\0';
}

template <size_t N>
inline void CopyTextCut(char (&szDest)[N], const char* pszSource) {
  CopyTextCut(szDest, N, pszSource);
}

// Copies pszSource and its NUL; false, leaving pszDest unchanged, when it does
// not fit cbDest bytes.
[[nodiscard]] inline bool CopyTextWhole(char* pszDest, size_t cbDest, const char* pszSource) {
  if (pszSource == nullptr) return false;
  const size_t cch = strnlen(pszSource, cbDest);
  if (cch >= cbDest) return false;
  memcpy(pszDest, pszSource, cch + 1);
  return true;
}

template <size_t N>
[[nodiscard]] inline bool CopyTextWhole(char (&szDest)[N], const char* pszSource) {
  return CopyTextWhole(szDest, N, pszSource);
}

// Appends pszSource whole to the text in szDest; false, leaving szDest
// unchanged, when it does not fit.
template <size_t N>
[[nodiscard]] inline bool AppendTextWhole(char (&szDest)[N], const char* pszSource) {
  const size_t cchUsed = strnlen(szDest, N);
  if (cchUsed >= N) return false;
  return CopyTextWhole(szDest + cchUsed, N - cchUsed, pszSource);
}

// False when the text was cut (or the format failed). A cut trace text does no
// harm; where the text names a key or an object, the caller checks.
inline bool FormatTextV(char* pszDest, size_t cbDest, const char* pszFormat, va_list args) {
  if (cbDest == 0) return false;
  const int n = _vsnprintf(pszDest, cbDest - 1, pszFormat, args);
  // A text of exactly cbDest - 1 bytes fits whole, though without its NUL yet.
  if (n < 0 || static_cast<size_t>(n) >= cbDest - 1) pszDest[cbDest - 1] = '\0';
  return n >= 0 && static_cast<size_t>(n) <= cbDest - 1;
}

inline bool FormatText(char* pszDest, size_t cbDest, const char* pszFormat, ...) ORVO_PRINTF_FORMAT(3, 4);
inline bool FormatText(char* pszDest, size_t cbDest, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const bool bWhole = FormatTextV(pszDest, cbDest, pszFormat, args);
  va_end(args);
  return bWhole;
}

template <size_t N>
inline bool FormatInto(char (&szDest)[N], const char* pszFormat, ...) ORVO_PRINTF_FORMAT(2, 3);
template <size_t N>
inline bool FormatInto(char (&szDest)[N], const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const bool bWhole = FormatTextV(szDest, N, pszFormat, args);
  va_end(args);
  return bWhole;
}

// The same for wide text, into a buffer of N wide characters.
inline bool FormatTextVW(wchar_t* pwszDest, size_t cchDest, const wchar_t* pwszFormat, va_list args) {
  if (cchDest == 0) return false;
  const int n = _vsnwprintf(pwszDest, cchDest - 1, pwszFormat, args);
  if (n < 0 || static_cast<size_t>(n) >= cchDest - 1) pwszDest[cchDest - 1] = L'\0';
  return n >= 0 && static_cast<size_t>(n) <= cchDest - 1;
}

template <size_t N>
inline bool FormatIntoW(wchar_t (&wszDest)[N], const wchar_t* pwszFormat, ...) {
  va_list args;
  va_start(args, pwszFormat);
  const bool bWhole = FormatTextVW(wszDest, N, pwszFormat, args);
  va_end(args);
  return bWhole;
}
