/*
 * Recovers, from the tail of the trace log, what another process's crash record says of its fault.
 * The caller takes the log's size first, then passes it back as the point from which
 * FindCrashRecordSince reads. That tail is read in one piece and walked line by line, each line
 * split at its tabs, and the last line that matches gives the answer.
 */
#include "crash_record_lookup.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <memory>

#include "unique_handles.h"

namespace {

// At most this much of the log after the verb began is read.
constexpr DWORD kMostBytesRead = 1024 * 1024;
// A record's fields: time, process, thread, level, module, function, place, text.
constexpr int kTextField = 7;
// These three repeat what ReportCrash in crash_report.cpp traces, its function name and the
// wording of its message: a change there must be made here too, or no record is found.
constexpr char kCrashFunction[] = "ReportCrash";
constexpr char kCrashLead[] = "Unhandled exception ";
constexpr char kCrashPlaceEnd[] = " at offset";

// The field nField of the line [pszLine, pszEnd), or false.
bool Field(const char* pszLine, const char* pszEnd, int nField, const char** ppszField, size_t* pcch) {
  const char* p = pszLine;
  for (int i = 0; i < nField; ++i) {
    const void* pvTab = memchr(p, '\t', static_cast<size_t>(pszEnd - p));
    if (pvTab == nullptr) return false;
    p = static_cast<const char*>(pvTab) + 1;
  }
  const void* pvTab = memchr(p, '\t', static_cast<size_t>(pszEnd - p));
  // The text is the last field and runs to the line's end, so a tab inside it does not cut it.
  const char* pszFieldEnd = pvTab != nullptr && nField < kTextField ? static_cast<const char*>(pvTab) : pszEnd;
  *ppszField = p;
  *pcch = static_cast<size_t>(pszFieldEnd - p);
  return true;
}

bool FieldIs(const char* pszField, size_t cch, const char* pszText) {
  return cch == strlen(pszText) && memcmp(pszField, pszText, cch) == 0;
}

}  // namespace

ULONGLONG TraceLogSize(const wchar_t* pwszLog) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (pwszLog == nullptr || !GetFileAttributesExW(pwszLog, GetFileExInfoStandard, &data)) return 0;
  // Widened before the shift, as a 32-bit value would lose its bits: high 1 and low 5 give
  // 4294967301.
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool FindCrashRecordSince(const wchar_t* pwszLog, ULONGLONG ullFrom, DWORD dwOwnPid, wchar_t* pwszCrash,
                          size_t cchCrash) {
  if (cchCrash == 0) return false;
  pwszCrash[0] = L'\0';
  UniqueFile file(CreateFileW(pwszLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size = {};
  // Nothing was added since, or the log is now shorter than it was.
  if (!GetFileSizeEx(file.get(), &size) || static_cast<ULONGLONG>(size.QuadPart) <= ullFrom) return false;
  ULONGLONG ullStart = ullFrom;
  // Of a longer tail the newest part is kept, as the last record counts: from 1000 in a log of
  // 3000000 bytes, reading starts at 1951424.
  if (static_cast<ULONGLONG>(size.QuadPart) - ullStart > kMostBytesRead) {
    ullStart = static_cast<ULONGLONG>(size.QuadPart) - kMostBytesRead;
  }
  const DWORD cbWanted = static_cast<DWORD>(static_cast<ULONGLONG>(size.QuadPart) - ullStart);
  std::unique_ptr<char[]> pBytes(new (std::nothrow) char[cbWanted]);
  if (!pBytes) return false;
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(ullStart);
  DWORD cbRead = 0;
  if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) ||
      !ReadFile(file.get(), pBytes.get(), cbWanted, &cbRead, nullptr)) {
    return false;
  }
  char szPid[16] = {};
  (void)_ultoa(dwOwnPid, szPid, 10);
  bool bFound = false;
  const char* const pszAll = pBytes.get();
  const char* const pszAllEnd = pszAll + cbRead;
  for (const char* pszLine = pszAll; pszLine < pszAllEnd;) {
    const void* pvNewline = memchr(pszLine, '\n', static_cast<size_t>(pszAllEnd - pszLine));
    const char* pszEnd = pvNewline != nullptr ? static_cast<const char*>(pvNewline) : pszAllEnd;
    const char* pszNext = pvNewline != nullptr ? pszEnd + 1 : pszAllEnd;
    if (pszEnd > pszLine && pszEnd[-1] == '\r') --pszEnd;
    const char* pszField = nullptr;
    size_t cch = 0;
    const char* pszText = nullptr;
    size_t cchText = 0;
    // Fields count from 0: 5 is the function, 1 the process. The caller's own records are passed
    // over by comparing its id as decimal text.
    if (Field(pszLine, pszEnd, 5, &pszField, &cch) && FieldIs(pszField, cch, kCrashFunction) &&
        Field(pszLine, pszEnd, 1, &pszField, &cch) && !FieldIs(pszField, cch, szPid) &&
        Field(pszLine, pszEnd, kTextField, &pszText, &cchText) && cchText > strlen(kCrashLead) &&
        memcmp(pszText, kCrashLead, strlen(kCrashLead)) == 0) {
      // "0xC0000005 in orvocore.dll": up to where the offset begins.
      const char* pszWhat = pszText + strlen(kCrashLead);
      size_t cchWhat = cchText - strlen(kCrashLead);
      // The first match ends the text, as the message names a second offset further on:
      // "0xC0000005 in orvocore.dll at offset 0x10" is cut at 26. Without a match the whole rest
      // is kept.
      for (size_t i = 0; i + strlen(kCrashPlaceEnd) <= cchWhat; ++i) {
        if (memcmp(pszWhat + i, kCrashPlaceEnd, strlen(kCrashPlaceEnd)) == 0) {
          cchWhat = i;
          break;
        }
      }
      const int cchWide = MultiByteToWideChar(CP_UTF8, 0, pszWhat, static_cast<int>(cchWhat), pwszCrash,
                                              static_cast<int>(cchCrash - 1));
      pwszCrash[cchWide > 0 ? cchWide : 0] = L'\0';
      bFound = cchWide > 0;
    }
    pszLine = pszNext;
  }
  return bFound;
}
