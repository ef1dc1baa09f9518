/*
 * Fills one record of service settings and hands its entries to the SCM one at a time, so a
 * refusal costs that setting alone. ApplyServiceSettings keeps the record on its stack and has
 * BuildServiceSettings fill it first, because the entries point into that same object. Each
 * refusal goes to the trace, standard error and the event log, and adds one to the count returned.
 */
#include "service_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "ansi_text.h"
#include "event_log.h"
#include "service_control.h"
#include "text_buffers.h"
#include "trace.h"
#include "unique_handles.h"

void BuildServiceSettings(const wchar_t* pwszDescription, ServiceSettings* pSettings) {
  ServiceSettings& s = *pSettings;
  s.aActions[0] = {SC_ACTION_RESTART, kFirstRestartDelayMs};
  s.aActions[1] = {SC_ACTION_RESTART, kSecondRestartDelayMs};
  // Also covers the fourth and later failures within the reset period: the SCM repeats the last
  // action once the count passes cActions.
  s.aActions[2] = {SC_ACTION_NONE, 0};
  s.failureActions.dwResetPeriod = kFailureResetPeriodSeconds;
  // Null leaves a stored reboot message or command unchanged; neither action kind above uses them.
  s.failureActions.lpRebootMsg = nullptr;
  s.failureActions.lpCommand = nullptr;
  s.failureActions.cActions = static_cast<DWORD>(_countof(s.aActions));
  s.failureActions.lpsaActions = s.aActions;
  // A run that stops with a nonzero exit code counts as a failure, not only a crash.
  s.failureActionsFlag.fFailureActionsOnNonCrashFailures = TRUE;
  s.preshutdownInfo.dwPreshutdownTimeout = kPreshutdownTimeoutMs;

  s.wszDescription[0] = L'\0';
  if (pwszDescription != nullptr) {
    // wcsncpy writes no NUL when the source fills the count, hence the next line. A text of 300
    // characters keeps its first 255.
    wcsncpy(s.wszDescription, pwszDescription, kServiceDescriptionChars - 1);
    s.wszDescription[kServiceDescriptionChars - 1] = L'\0';
  }
  s.description.lpDescription = s.wszDescription;

  // The count doubles as the next free index: 4 entries with a description, 3 without, when the
  // failure actions move to index 0.
  s.cSettings = 0;
  if (s.wszDescription[0] != L'\0') {
    s.aSettings[s.cSettings++] = {"description", SERVICE_CONFIG_DESCRIPTION, &s.description};
  }
  s.aSettings[s.cSettings++] = {"failure actions", SERVICE_CONFIG_FAILURE_ACTIONS, &s.failureActions};
  s.aSettings[s.cSettings++] = {"failure actions flag", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &s.failureActionsFlag};
  s.aSettings[s.cSettings++] = {"preshutdown timeout", SERVICE_CONFIG_PRESHUTDOWN_INFO, &s.preshutdownInfo};
}

namespace {

void ReportSettingNotApplied(const char* pszName, const char* pszSetting, DWORD dwError) {
  char szMessage[kMessageBufferBytes] = {};
  FormatInto(szMessage, "ChangeServiceConfig2 Failed for the %s: %u", pszSetting, static_cast<unsigned>(dwError));
  TRACE_TEXT(LOG_ERROR, "ApplyServiceSettings", szMessage);
  fprintf(stderr, "Unable to set the %s of %s. (Error %lu)\n", pszSetting, pszName,
          static_cast<unsigned long>(dwError));
  fflush(stderr);

  wchar_t wszSetting[64] = {};
  // The settings' own names, short ASCII texts: they always fit.
  (void)AnsiToWide(pszSetting, wszSetting, static_cast<int>(_countof(wszSetting)));
  wchar_t wszText[kMessageTextChars] = {};
  if (!LoadSystemMessageW(dwError, wszText, kMessageTextChars)) {
    // The zeroed buffer and the count of one less keep the text terminated even when it is cut.
    _snwprintf(wszText, kMessageTextChars - 1, L"Windows error %lu.", static_cast<unsigned long>(dwError));
  }
  wchar_t wszCode[16] = {};
  _snwprintf(wszCode, _countof(wszCode) - 1, L"%lu", static_cast<unsigned long>(dwError));
  const wchar_t* const apStrings[] = {wszSetting, wszText, wszCode};
  // Standard error has told it already; an event that cannot be written is traced.
  (void)ReportServiceEvent(pszName, EVENTLOG_WARNING_TYPE, kMsgSettingNotApplied, apStrings, 3);
}

}  // namespace

int ApplyServiceSettings(SC_HANDLE hService, DWORD dwOpenError, const char* pszName, const wchar_t* pwszDescription) {
  TRACE_TEXT(LOG_TRACE, "ApplyServiceSettings", "Entry");
  ServiceSettings settings;
  BuildServiceSettings(pwszDescription, &settings);
  const bool bOpened = hService != nullptr;
  // A null handle must never pass as success, or the loop would count settings that were not
  // applied as applied.
  if (!bOpened && dwOpenError == ERROR_SUCCESS) dwOpenError = ERROR_INVALID_HANDLE;

  int cRefused = 0;
  for (size_t i = 0; i < settings.cSettings; ++i) {
    const ServiceSetting& setting = settings.aSettings[i];
    // With a null handle this stays the result for each entry: error 5 and a description give four
    // reports and a return of 4. With an open handle dwOpenError must be ERROR_SUCCESS.
    DWORD dwError = dwOpenError;
    if (bOpened && !ChangeServiceConfig2W(hService, setting.dwInfoLevel, setting.pInfo)) {
      dwError = GetLastError();
      if (dwError == ERROR_SUCCESS) dwError = ERROR_GEN_FAILURE;
    }
    if (dwError != ERROR_SUCCESS) {
      ++cRefused;
      ReportSettingNotApplied(pszName, setting.pszName, dwError);
    }
  }
  TRACE_TEXT(LOG_TRACE, "ApplyServiceSettings", "Exit");
  return cRefused;
}
