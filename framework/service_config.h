#pragma once
// The settings that -install gives a new service beyond its entry: recovery on
// failure, time to clean up at system shutdown, and a description. The values
// are fixed here; an operator changes them with sc.exe like any service's.
#include <windows.h>

// Recovery: restart 10 s after the first failure, 60 s after the second, then
// nothing; the failure count goes back to 0 after a day without failure.
constexpr DWORD kFirstRestartDelayMs = 10000;
constexpr DWORD kSecondRestartDelayMs = 60000;
constexpr DWORD kFailureResetPeriodSeconds = 86400;
// How long Windows waits for the service to stop after PRESHUTDOWN.
constexpr DWORD kPreshutdownTimeoutMs = 60000;
// A description of at most this many characters and its NUL.
constexpr size_t kServiceDescriptionChars = 256;

// One setting as ChangeServiceConfig2W takes it.
struct ServiceSetting {
  const char* pszName;  // for the operator: "failure actions", ...
  DWORD dwInfoLevel;
  void* pInfo;
};

// The settings' records. The settings point into the object itself: it is not
// copied or moved.
struct ServiceSettings {
  ServiceSettings() = default;
  ServiceSettings(const ServiceSettings&) = delete;
  ServiceSettings& operator=(const ServiceSettings&) = delete;

  SC_ACTION aActions[3] = {};
  SERVICE_FAILURE_ACTIONSW failureActions = {};
  SERVICE_FAILURE_ACTIONS_FLAG failureActionsFlag = {};
  SERVICE_PRESHUTDOWN_INFO preshutdownInfo = {};
  wchar_t wszDescription[kServiceDescriptionChars] = {};
  SERVICE_DESCRIPTIONW description = {};

  // In the order they are applied; the description only when there is one.
  ServiceSetting aSettings[4] = {};
  size_t cSettings = 0;
};

// Fills the records (a description that does not fit is cut).
void BuildServiceSettings(const wchar_t* pwszDescription, ServiceSettings* pSettings);

// Applies the settings to the installed service pszName, through hService
// (opened with change config and start: restart actions need it; null, with
// dwOpenError, when it could not be). A setting the system refuses costs one
// line on standard error, a trace record and a warning event, and does not
// fail the installation. Gives how many were not applied.
[[nodiscard]] int ApplyServiceSettings(SC_HANDLE hService, DWORD dwOpenError, const char* pszName,
                                       const wchar_t* pwszDescription);
