/*
 * Turns error codes into text and writes the service's events. Texts come from the message table
 * of the process's own image or from the system's, and a text that cannot be loaded whole gives
 * false and an empty buffer. ReportRunFailure and ReportRunWarning both go through ReportRunEvent,
 * which picks the event id and the strings and hands them to ReportServiceEvent, the one place
 * here that talks to the event log. That function also serves callers with strings of their own,
 * such as the crash report.
 */
#include "event_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "ansi_text.h"
#include "service_name_length.h"
#include "text_buffers.h"
#include "trace.h"
#include "unique_handles.h"

namespace {

// Message tables end each text with "\r\n"; a report wants one line.
void TrimLineEnds(wchar_t* pwsz) {
  size_t cch = wcslen(pwsz);
  while (cch > 0 && (pwsz[cch - 1] == L'\r' || pwsz[cch - 1] == L'\n' || pwsz[cch - 1] == L' ')) pwsz[--cch] = L'\0';
}

void TrimLineEnds(char* psz) {
  size_t cch = strlen(psz);
  while (cch > 0 && (psz[cch - 1] == '\r' || psz[cch - 1] == '\n' || psz[cch - 1] == ' ')) psz[--cch] = '\0';
}

// dwFlags names the source of the text, the process's image or the system. No arguments are
// passed, so insertions are ignored and a mark such as %1 stays in the text as it is;
// LoadOwnMessageFilledW is the one that fills them.
bool LoadMessageW(DWORD dwFlags, DWORD dwId, wchar_t* pwszText, size_t cchText) {
  if (cchText == 0) return false;
  pwszText[0] = L'\0';
  const DWORD cch = FormatMessageW(dwFlags | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwId, 0, pwszText,
                                   static_cast<DWORD>(cchText), nullptr);
  // FormatMessage gives 0 on failure, a buffer too small included, so a caller gets the whole text
  // or none and can put its own in place.
  if (cch == 0 || cch >= cchText) {
    pwszText[0] = L'\0';
    return false;
  }
  TrimLineEnds(pwszText);
  return true;
}

bool LoadMessageA(DWORD dwFlags, DWORD dwId, char* pszText, size_t cbText) {
  if (cbText == 0) return false;
  pszText[0] = '\0';
  const DWORD cch = FormatMessageA(dwFlags | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwId, 0, pszText,
                                   static_cast<DWORD>(cbText), nullptr);
  if (cch == 0 || cch >= cbText) {
    pszText[0] = '\0';
    return false;
  }
  TrimLineEnds(pszText);
  return true;
}

}  // namespace

// Fills the insertions as the event viewer would, from an array of three: a message loaded here
// may use %1 to %3 and no higher, since FormatMessage would read past the array's end.
bool LoadOwnMessageFilledW(DWORD dwId, const wchar_t* pwszCode, const wchar_t* pwszDetail, wchar_t* pwszText,
                           size_t cchText) {
  if (cchText == 0) return false;
  pwszText[0] = L'\0';
  // %1 is the text itself in the event: empty here; a missing detail reads as such.
  DWORD_PTR aArgs[] = {reinterpret_cast<DWORD_PTR>(L""),
                       reinterpret_cast<DWORD_PTR>(pwszCode != nullptr ? pwszCode : L""),
                       reinterpret_cast<DWORD_PTR>(pwszDetail != nullptr ? pwszDetail : L"unknown")};
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter is taken as a pointer to an array of
  // DWORD_PTR, not as a va_list; the cast only satisfies the declared type.
  const DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, dwId, 0,
                                   pwszText, static_cast<DWORD>(cchText), reinterpret_cast<va_list*>(aArgs));
  if (cch == 0 || cch >= cchText) {
    pwszText[0] = L'\0';
    return false;
  }
  TrimLineEnds(pwszText);
  return true;
}

// A null source with FORMAT_MESSAGE_FROM_HMODULE means the process's own image.
bool LoadOwnMessageW(DWORD dwId, wchar_t* pwszText, size_t cchText) {
  return LoadMessageW(FORMAT_MESSAGE_FROM_HMODULE, dwId, pwszText, cchText);
}

bool LoadOwnMessageA(DWORD dwId, char* pszText, size_t cbText) {
  return LoadMessageA(FORMAT_MESSAGE_FROM_HMODULE, dwId, pszText, cbText);
}

bool LoadSystemMessageW(DWORD dwError, wchar_t* pwszText, size_t cchText) {
  return LoadMessageW(FORMAT_MESSAGE_FROM_SYSTEM, dwError, pwszText, cchText);
}

bool LoadSystemMessageA(DWORD dwError, char* pszText, size_t cbText) {
  return LoadMessageA(FORMAT_MESSAGE_FROM_SYSTEM, dwError, pszText, cbText);
}

// The account, when there is one, is asked first; the system's text is used only when it has none
// for this error.
bool LoadRunErrorTextW(DWORD dwError, wchar_t* pwszText, size_t cchText, RunErrorAccount* pAccount) {
  if (pAccount != nullptr && pAccount->DescribeRunError(dwError, pwszText, cchText)) return true;
  return LoadSystemMessageW(dwError, pwszText, cchText);
}

// Gives ERROR_SUCCESS or the Windows error of the step that failed. ppwszStrings must hold at
// least cStrings strings; they fill the message's insertions in order, the first as %1.
DWORD ReportServiceEvent(const char* pszSource, WORD wType, DWORD dwEventId, const wchar_t* const* ppwszStrings,
                         WORD cStrings) {
  TRACE_TEXT(LOG_TRACE, "ReportServiceEvent", "Entry");
  char szMessage[kMessageBufferBytes] = {};
  wchar_t wszSource[kServiceNameChars] = {};
  // A service name always fits: it is ASCII and shorter than kServiceNameChars.
  (void)AnsiToWide(pszSource != nullptr ? pszSource : "", wszSource, static_cast<int>(kServiceNameChars));

  UniqueEventSource hSource(RegisterEventSourceW(nullptr, wszSource));
  if (!hSource) {
    // Taken before the formatting and the trace, either of which may change the thread's last
    // error.
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "RegisterEventSource Failed %u", static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_ERROR, "ReportServiceEvent", szMessage);
    // A failure that left no error code must still not read as success to the caller.
    return dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
  }
  if (!ReportEventW(hSource.get(), wType, 0, dwEventId, nullptr, cStrings, 0, const_cast<LPCWSTR*>(ppwszStrings),
                    nullptr)) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "ReportEvent Failed %u", static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_ERROR, "ReportServiceEvent", szMessage);
    return dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
  }
  FormatInto(szMessage, "Event %u written", static_cast<unsigned>(dwEventId));
  TRACE_TEXT(LOG_TRACE, "ReportServiceEvent", szMessage);
  TRACE_TEXT(LOG_TRACE, "ReportServiceEvent", "Exit");
  return ERROR_SUCCESS;
}

namespace {

// Builds the strings of a run's event: %1 the text, %2 the code in decimal, %3 the detail if there
// is one. Windows error 5 becomes event kMsgRunFailedWindowsError with the text for error 5 and
// "5"; with ERROR_SERVICE_SPECIFIC_ERROR the service's own code is the event id as well as %2.
void ReportRunEvent(const char* pszSource, WORD wType, DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode,
                    const wchar_t* pwszDetail, RunErrorAccount* pAccount) {
  wchar_t wszText[kMessageTextChars] = {};
  wchar_t wszCode[16] = {};
  DWORD dwEventId = kMsgRunFailedWindowsError;
  if (dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    dwEventId = dwServiceSpecificExitCode;
    // Made before the text is loaded, which takes it as its %2. The count leaves out the last
    // character of a zeroed buffer, so the string stays terminated.
    _snwprintf(wszCode, _countof(wszCode) - 1, L"%lu", static_cast<unsigned long>(dwServiceSpecificExitCode));
    // The event's message is its own text: the string carries it with its
    // insertions filled (13's bound), never a mark a reader would show as is.
    if (!LoadOwnMessageFilledW(dwServiceSpecificExitCode, wszCode, pwszDetail, wszText, kMessageTextChars)) {
      _snwprintf(wszText, kMessageTextChars - 1, L"Service-specific error %lu.",
                 static_cast<unsigned long>(dwServiceSpecificExitCode));
    }
  } else {
    if (!LoadRunErrorTextW(dwWin32ExitCode, wszText, kMessageTextChars, pAccount)) {
      // The event still gets a readable %1 when neither the account nor the system knows the code.
      _snwprintf(wszText, kMessageTextChars - 1, L"Windows error %lu.", static_cast<unsigned long>(dwWin32ExitCode));
    }
    _snwprintf(wszCode, _countof(wszCode) - 1, L"%lu", static_cast<unsigned long>(dwWin32ExitCode));
  }
  // The last entry is null without a detail; the count passed below is then 2, so that it is not
  // handed on as a string.
  const wchar_t* const apStrings[] = {wszText, wszCode, pwszDetail};
  // An event that cannot be written is in the trace already; the run ends the same.
  (void)ReportServiceEvent(pszSource, wType, dwEventId, apStrings, pwszDetail != nullptr ? 3 : 2);
}

}  // namespace

void ReportRunFailure(const char* pszSource, DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode,
                      RunErrorAccount* pAccount) {
  TRACE_TEXT(LOG_TRACE, "ReportRunFailure", "Entry");
  // No detail is passed: the event carries two strings, and a message of the service's own that
  // uses %3 reads "unknown" there.
  ReportRunEvent(pszSource, EVENTLOG_ERROR_TYPE, dwWin32ExitCode, dwServiceSpecificExitCode, nullptr, pAccount);
  TRACE_TEXT(LOG_TRACE, "ReportRunFailure", "Exit");
}

void ReportRunWarning(const char* pszSource, DWORD dwServiceSpecificExitCode, const wchar_t* pwszDetail) {
  TRACE_TEXT(LOG_TRACE, "ReportRunWarning", "Entry");
  // The fixed exit code selects the service-specific branch, so dwServiceSpecificExitCode must be
  // the id of a message in the program's own table. That branch asks no account, hence the null.
  ReportRunEvent(pszSource, EVENTLOG_WARNING_TYPE, ERROR_SERVICE_SPECIFIC_ERROR, dwServiceSpecificExitCode, pwszDetail,
                 nullptr);
  TRACE_TEXT(LOG_TRACE, "ReportRunWarning", "Exit");
}
