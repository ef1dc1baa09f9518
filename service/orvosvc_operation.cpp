// The agent server as operators see it: its description and the event whose
// existence tells that it runs. The message table (orvosrvc_messages.mc) holds
// one text per service-specific exit code.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "event_log.h"
#include "event_names.h"
#include "orvosrvc_messages.h"
#include "orvosvc.h"
#include "pradel.h"
#include "text_buffers.h"

namespace {

// The versioned service name is this prefix and the version.
constexpr char kVersionedNamePrefix[] = "Agent Server_";

// Every exit code has its message, and the framework's messages their ids.
static_assert(MSG_EXIT_NO_SECURITY_ATTRIBUTES == kExitNoSecurityAttributes, "message id");
static_assert(MSG_EXIT_NO_IS_RUNNING_NAME == kExitNoIsRunningName, "message id");
static_assert(MSG_EXIT_IS_RUNNING_NOT_CREATED == kExitIsRunningNotCreated, "message id");
static_assert(MSG_EXIT_WATCHER_NOT_STARTED == kExitWatcherNotStarted, "message id");
static_assert(MSG_EXIT_NO_STARTUP_OPTIONS == kExitNoStartupOptions, "message id");
static_assert(MSG_EXIT_NO_ROOT_DIRECTORY == kExitNoRootDirectory, "message id");
static_assert(MSG_EXIT_CORE_NOT_LOADED == kExitCoreNotLoaded, "message id");
static_assert(MSG_EXIT_EXPORT_MISSING == kExitExportMissing, "message id");
static_assert(MSG_EXIT_CORE_STARTUP_FAILED == kExitCoreStartupFailed, "message id");
static_assert(MSG_EXIT_WATCHER_EVENTS_FAILED == kExitWatcherEventsFailed, "message id");
static_assert(MSG_EXIT_CORE_CLEANUP_FAILED == kExitCoreCleanupFailed, "message id");
static_assert(MSG_RUN_FAILED_WINDOWS_ERROR == kMsgRunFailedWindowsError, "message id");
static_assert(MSG_SETTING_NOT_APPLIED == kMsgSettingNotApplied, "message id");

}  // namespace

void COrvoSvc::GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription) {
  if (cchDescription == 0) return;
  const size_t cchPrefix = strlen(kVersionedNamePrefix);
  char szDescription[kMessageBufferBytes] = {};
  if (strncmp(m_szName, kVersionedNamePrefix, cchPrefix) == 0 && m_szName[cchPrefix] != '\0') {
    FormatInto(szDescription, "Hosts the agent server core, version %s.", m_szName + cchPrefix);
  } else {
    FormatInto(szDescription, "Hosts the agent server core (%s).", m_szName);
  }
  pwszDescription[0] = L'\0';
  if (MultiByteToWideChar(CP_ACP, 0, szDescription, -1, pwszDescription, static_cast<int>(cchDescription)) == 0) {
    pwszDescription[0] = L'\0';
  }
}

BOOL COrvoSvc::GetIsRunningEventName(char* pszName, size_t cbName) {
  return VersionEventName(kIsRunningEventBase, pszName, cbName) ? TRUE : FALSE;
}
