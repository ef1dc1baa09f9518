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

// Asked once a process: each question is a round trip to the console's host
// (bench/README.md has its cost), and a verb prints a dozen lines. A verb's
// standard handles and code page stay what they were for its short life.
enum class Known : LONG { kNotAsked, kConsole, kNotConsole };
volatile LONG g_alStreamKind[2] = {static_cast<LONG>(Known::kNotAsked), static_cast<LONG>(Known::kNotAsked)};
volatile LONG g_lCodePage = -1;

bool IsConsole(FILE* pStream, HANDLE hOut) {
  if (pStream != stdout && pStream != stderr) return false;
  volatile LONG& lKind = g_alStreamKind[pStream == stderr ? 1 : 0];
  Known eKind = static_cast<Known>(InterlockedCompareExchange(&lKind, 0, 0));
  if (eKind == Known::kNotAsked) {
    DWORD dwMode = 0;
    eKind = GetConsoleMode(hOut, &dwMode) ? Known::kConsole : Known::kNotConsole;
    InterlockedExchange(&lKind, static_cast<LONG>(eKind));
  }
  return eKind == Known::kConsole;
}

UINT OutputCodePage() {
  LONG lCodePage = InterlockedCompareExchange(&g_lCodePage, 0, 0);
  if (lCodePage < 0) {
    UINT uCodePage = GetConsoleOutputCP();
    if (uCodePage == 0) uCodePage = GetACP();
    lCodePage = static_cast<LONG>(uCodePage);
    InterlockedExchange(&g_lCodePage, lCodePage);
  }
  return static_cast<UINT>(lCodePage);
}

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

namespace {

// pwszText (cch units) as redirected output gets it, into pszOut; 0 on failure.
int ToRedirectedBytes(const wchar_t* pwszText, size_t cch, RedirectedText eRedirected, char* pszOut, size_t cbOut) {
  int cb = 0;
  if (eRedirected == RedirectedText::kCodePageWhereItFits) {
    cb = ToCodePageWhole(OutputCodePage(), pwszText, static_cast<int>(cch), pszOut, static_cast<int>(cbOut));
  }
  if (cb <= 0) {
    cb = WideCharToMultiByte(CP_UTF8, 0, pwszText, static_cast<int>(cch), pszOut, static_cast<int>(cbOut), nullptr,
                             nullptr);
  }
  return cb;
}

// Bytes for redirected output, after what the stream holds, with each "\n" made
// "\r\n" as the stream's text mode makes it; in one write, where the C
// runtime's stream writes a character device a character at a time
// (bench/README.md has its cost).
void WriteRedirected(FILE* pStream, const char* pszBytes, size_t cb) {
  fflush(pStream);
  size_t cbNewLines = 0;
  for (size_t i = 0; i < cb; ++i) cbNewLines += pszBytes[i] == '\n' ? 1 : 0;
  UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cb + cbNewLines));
  if (!buffer) return;
  char* pszOut = static_cast<char*>(buffer.get());
  size_t cbOut = 0;
  for (size_t i = 0; i < cb; ++i) {
    if (pszBytes[i] == '\n') pszOut[cbOut++] = '\r';
    pszOut[cbOut++] = pszBytes[i];
  }
  const HANDLE hOut = StreamHandle(pStream);
  for (size_t cbDone = 0; cbDone < cbOut;) {
    DWORD cbWritten = 0;
    if (!WriteFile(hOut, pszOut + cbDone, static_cast<DWORD>(cbOut - cbDone), &cbWritten, nullptr) || cbWritten == 0) {
      return;
    }
    cbDone += cbWritten;
  }
}

// Formats into wszLine; a text longer than the line is cut, and keeps the
// line end the format meant to end with.
void FormatLine(wchar_t (&wszLine)[kConsoleLineChars], const wchar_t* pwszFormat, va_list args) {
  const int n = _vsnwprintf(wszLine, kConsoleLineChars - 1, pwszFormat, args);
  if (n < 0) wszLine[kConsoleLineChars - 2] = L'\n';
  wszLine[kConsoleLineChars - 1] = L'\0';
}

void PrintConsoleTextV(FILE* pStream, RedirectedText eRedirected, const wchar_t* pwszFormat, va_list args) {
  wchar_t wszLine[kConsoleLineChars] = {};
  FormatLine(wszLine, pwszFormat, args);
  WriteConsoleText(pStream, wszLine, eRedirected);
}

}  // namespace

void WriteConsoleText(FILE* pStream, const wchar_t* pwszText, RedirectedText eRedirected) {
  if (pwszText == nullptr || *pwszText == L'\0') return;
  const HANDLE hOut = StreamHandle(pStream);
  const size_t cch = wcslen(pwszText);
  if (IsConsole(pStream, hOut)) {
    fflush(pStream);
    // A console takes the "\n" as a line end itself.
    DWORD cchWritten = 0;
    if (WriteConsoleW(hOut, pwszText, static_cast<DWORD>(cch), &cchWritten, nullptr)) return;
  }
  // Not a console: the bytes the stream would write, its "\n" made "\r\n"
  // as for every other line of the program. A code page takes at most 4 bytes a unit.
  const size_t cbOut = cch * kCodePageBytesPerUnit + 1;
  UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cbOut));
  if (!buffer) return;
  char* pszOut = static_cast<char*>(buffer.get());
  const int cb = ToRedirectedBytes(pwszText, cch, eRedirected, pszOut, cbOut - 1);
  if (cb <= 0) return;
  WriteRedirected(pStream, pszOut, static_cast<size_t>(cb));
}

ConsoleTextBatch::ConsoleTextBatch(FILE* pStream, RedirectedText eRedirected)
    : m_pStream(pStream), m_eRedirected(eRedirected), m_bConsole(IsConsole(pStream, StreamHandle(pStream))) {}

ConsoleTextBatch::~ConsoleTextBatch() { Flush(); }

void ConsoleTextBatch::Print(const wchar_t* pwszFormat, ...) {
  wchar_t wszLine[kConsoleLineChars] = {};
  va_list args;
  va_start(args, pwszFormat);
  FormatLine(wszLine, pwszFormat, args);
  va_end(args);
  // A console shows each line as it comes: only redirected output is gathered.
  if (m_bConsole) {
    WriteConsoleText(m_pStream, wszLine, m_eRedirected);
    return;
  }
  const size_t cch = wcslen(wszLine);
  // The longest line fits whole, in any code page.
  static_assert(sizeof(m_abBytes) >= kConsoleLineChars * kCodePageBytesPerUnit, "a line must fit the batch");
  if (m_cbUsed + cch * kCodePageBytesPerUnit > sizeof(m_abBytes)) Flush();
  // Each line in its own right: one that its code page cannot hold goes as
  // UTF-8, the others as they would alone.
  const int cb = ToRedirectedBytes(wszLine, cch, m_eRedirected, m_abBytes + m_cbUsed, sizeof(m_abBytes) - m_cbUsed);
  if (cb > 0) m_cbUsed += static_cast<size_t>(cb);
}

void ConsoleTextBatch::Flush() {
  if (m_cbUsed == 0) return;
  WriteRedirected(m_pStream, m_abBytes, m_cbUsed);
  m_cbUsed = 0;
}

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
