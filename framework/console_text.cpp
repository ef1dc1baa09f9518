#include "console_text.h"

#include <stdarg.h>
#include <stdlib.h>
#include <wchar.h>

#include "unique_handles.h"

namespace {

// One formatted line of the verbs; paths are at most 32767 characters, a line
// of them far shorter in practice.
constexpr size_t kConsoleLineChars = 2048;
// UTF-8 takes at most 3 bytes for each UTF-16 unit.
constexpr size_t kUtf8BytesPerUnit = 3;
// GB 18030, the widest code page, takes 4.
constexpr size_t kCodePageBytesPerUnit = kUtf8BytesPerUnit + 1;

HANDLE StreamHandle(FILE* pStream) { return GetStdHandle(pStream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

// pwszText in code page uCodePage into pszOut, when that code page holds every
// character of it (it reads back the same); else 0.
int ToCodePageWhole(UINT uCodePage, const wchar_t* pwszText, int cch, char* pszOut, int cbOut) {
  if (uCodePage == CP_UTF8 || uCodePage == CP_UTF7) return 0;
  BOOL bDefaultUsed = FALSE;
  const int cb =
      WideCharToMultiByte(uCodePage, WC_NO_BEST_FIT_CHARS, pwszText, cch, pszOut, cbOut, nullptr, &bDefaultUsed);
  if (cb <= 0 || bDefaultUsed) return 0;
  UniqueLocal back(LocalAlloc(LMEM_FIXED, static_cast<size_t>(cch + 1) * sizeof(wchar_t)));
  if (!back) return 0;
  auto* pwszBack = static_cast<wchar_t*>(back.get());
  const int cchBack = MultiByteToWideChar(uCodePage, MB_ERR_INVALID_CHARS, pszOut, cb, pwszBack, cch + 1);
  if (cchBack != cch || wmemcmp(pwszBack, pwszText, static_cast<size_t>(cch)) != 0) return 0;
  return cb;
}

}  // namespace

void WriteConsoleText(FILE* pStream, const wchar_t* pwszText, RedirectedText eRedirected) {
  if (pwszText == nullptr || *pwszText == L'\0') return;
  fflush(pStream);
  const HANDLE hOut = StreamHandle(pStream);
  DWORD dwMode = 0;
  const size_t cch = wcslen(pwszText);
  if ((pStream == stdout || pStream == stderr) && GetConsoleMode(hOut, &dwMode)) {
    // A console takes the "\n" as a line end itself.
    DWORD cchWritten = 0;
    if (WriteConsoleW(hOut, pwszText, static_cast<DWORD>(cch), &cchWritten, nullptr)) return;
  }
  // Not a console: through the stream, which turns "\n" into "\r\n" as for
  // every other line of the program. A code page takes at most 4 bytes a unit.
  const size_t cbUtf8 = cch * kCodePageBytesPerUnit + 1;
  UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cbUtf8));
  if (!buffer) return;
  char* pszUtf8 = static_cast<char*>(buffer.get());
  int cb = 0;
  if (eRedirected == RedirectedText::kCodePageWhereItFits) {
    UINT uCodePage = GetConsoleOutputCP();
    if (uCodePage == 0) uCodePage = GetACP();
    cb = ToCodePageWhole(uCodePage, pwszText, static_cast<int>(cch), pszUtf8, static_cast<int>(cbUtf8 - 1));
  }
  if (cb <= 0) {
    cb = WideCharToMultiByte(CP_UTF8, 0, pwszText, static_cast<int>(cch), pszUtf8, static_cast<int>(cbUtf8 - 1),
                             nullptr, nullptr);
  }
  if (cb <= 0) return;
  fwrite(pszUtf8, 1, static_cast<size_t>(cb), pStream);
  fflush(pStream);
}

namespace {

void PrintConsoleTextV(FILE* pStream, RedirectedText eRedirected, const wchar_t* pwszFormat, va_list args) {
  wchar_t wszLine[kConsoleLineChars] = {};
  const int n = _vsnwprintf(wszLine, kConsoleLineChars - 1, pwszFormat, args);
  if (n < 0) {
    // Cut: keep the line end the format meant to end with.
    wszLine[kConsoleLineChars - 2] = L'\n';
  }
  wszLine[kConsoleLineChars - 1] = L'\0';
  WriteConsoleText(pStream, wszLine, eRedirected);
}

}  // namespace

void PrintConsoleText(FILE* pStream, const wchar_t* pwszFormat, ...) {
  va_list args;
  va_start(args, pwszFormat);
  PrintConsoleTextV(pStream, RedirectedText::kUtf8, pwszFormat, args);
  va_end(args);
}

void PrintConsoleTextAs(FILE* pStream, RedirectedText eRedirected, const wchar_t* pwszFormat, ...) {
  va_list args;
  va_start(args, pwszFormat);
  PrintConsoleTextV(pStream, eRedirected, pwszFormat, args);
  va_end(args);
}

void AnsiToWideCut(const char* pszSource, wchar_t* pwszDest, size_t cchDest) {
  if (cchDest == 0) return;
  pwszDest[0] = L'\0';
  if (pszSource == nullptr) return;
  if (MultiByteToWideChar(CP_ACP, 0, pszSource, -1, pwszDest, static_cast<int>(cchDest)) == 0) {
    pwszDest[cchDest - 1] = L'\0';
  }
}
