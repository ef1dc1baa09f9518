#pragma once
// Event-log reports of a service, and the message texts they refer to. The
// executable is the message file of its event source, so its own message table
// (messages/orvosrvc_messages.mc) holds the texts: the three the framework
// reports under, and one message per service-specific exit code.
#include <windows.h>

#include "orvosrvc_messages.h"

// A run that failed with a Windows error.
constexpr DWORD kMsgRunFailedWindowsError = MSG_RUN_FAILED_WINDOWS_ERROR;
// A setting -install could not make.
constexpr DWORD kMsgSettingNotApplied = MSG_SETTING_NOT_APPLIED;
// An unhandled exception ended the process.
constexpr DWORD kMsgProcessCrashed = MSG_PROCESS_CRASHED;

// Message texts: one line, without the line end that message tables keep.
constexpr size_t kMessageTextChars = 512;

// A service's own account of a run that ended with the Windows error
// dwWin32ExitCode (what failed, named, with the system's text filled in).
// False when it has none: the system's text serves.
class RunErrorAccount {
 public:
  [[nodiscard]] virtual bool DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) = 0;

 protected:
  ~RunErrorAccount() = default;
};

// The text of message dwId of this executable's message table. False, with the
// buffer empty, when the table has no such message.
[[nodiscard]] bool LoadOwnMessageW(DWORD dwId, wchar_t* pwszText, size_t cchText);
[[nodiscard]] bool LoadOwnMessageA(DWORD dwId, char* pszText, size_t cbText);
// The text of a Windows error that ended a run of the service: pAccount's
// when it gives one, else the system's. False, with the buffer empty, when
// there is neither.
[[nodiscard]] bool LoadRunErrorTextW(DWORD dwError, wchar_t* pwszText, size_t cchText, RunErrorAccount* pAccount);
// The system's text of a Windows error; false, with the buffer empty, when none.
// The message dwId of the process's own table with its insertions filled: %2
// the code pwszCode, %3 the detail pwszDetail ("unknown" when null), %1 empty.
[[nodiscard]] bool LoadOwnMessageFilledW(DWORD dwId, const wchar_t* pwszCode, const wchar_t* pwszDetail,
                                         wchar_t* pwszText, size_t cchText);
[[nodiscard]] bool LoadSystemMessageW(DWORD dwError, wchar_t* pwszText, size_t cchText);
[[nodiscard]] bool LoadSystemMessageA(DWORD dwError, char* pszText, size_t cbText);

// Writes one event under the source pszSource (the service name). A source
// that cannot be opened or an event that cannot be written is traced; nothing
// else changes. Gives 0 or the failed call's Windows error.
[[nodiscard]] DWORD ReportServiceEvent(const char* pszSource, WORD wType, DWORD dwEventId,
                                       const wchar_t* const* ppwszStrings, WORD cStrings);

// The error event of a failed run. A service-specific code is the event id and
// its message the failure text; a Windows error reports kMsgRunFailedWindowsError
// with the system's text (pAccount's account of it, when given). Insertion
// strings: the failure text, then the code.
void ReportRunFailure(const char* pszSource, DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode,
                      RunErrorAccount* pAccount = nullptr);
// The same as a warning: a run that ended as it was asked to, with something
// amiss on the way (a service-specific code of its own). A detail, when given,
// is the third insertion string.
void ReportRunWarning(const char* pszSource, DWORD dwServiceSpecificExitCode, const wchar_t* pwszDetail = nullptr);
