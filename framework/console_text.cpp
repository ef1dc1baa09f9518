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

HANDLE StreamHandle(FILE* pStream) { return GetStdHandle(pStream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

}  // namespace

void WriteConsoleText(FILE* pStream, const wchar_t* pwszText) {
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
  // Not a console: UTF-8 through the stream, which turns "\n" into "\r\n" as
  // for every other line of the program.
  const size_t cbUtf8 = cch * kUtf8BytesPerUnit + 1;
  UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cbUtf8));
  if (!buffer) return;
  char* pszUtf8 = static_cast<char*>(buffer.get());
  const int cb = WideCharToMultiByte(CP_UTF8, 0, pwszText, static_cast<int>(cch), pszUtf8, static_cast<int>(cbUtf8 - 1),
                                     nullptr, nullptr);
  if (cb <= 0) return;
  fwrite(pszUtf8, 1, static_cast<size_t>(cb), pStream);
  fflush(pStream);
}

void PrintConsoleText(FILE* pStream, const wchar_t* pwszFormat, ...) {
  wchar_t wszLine[kConsoleLineChars] = {};
  va_list args;
  va_start(args, pwszFormat);
  const int n = _vsnwprintf(wszLine, kConsoleLineChars - 1, pwszFormat, args);
  va_end(args);
  if (n < 0) {
    // Cut: keep the line end the format meant to end with.
    wszLine[kConsoleLineChars - 2] = L'\n';
  }
  wszLine[kConsoleLineChars - 1] = L'\0';
  WriteConsoleText(pStream, wszLine);
}

void AnsiToWideCut(const char* pszSource, wchar_t* pwszDest, size_t cchDest) {
  if (cchDest == 0) return;
  pwszDest[0] = L'\0';
  if (pszSource == nullptr) return;
  if (MultiByteToWideChar(CP_ACP, 0, pszSource, -1, pwszDest, static_cast<int>(cchDest)) == 0) {
    pwszDest[cchDest - 1] = L'\0';
  }
}
