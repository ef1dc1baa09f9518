// The agent server as operators see it: its description, the event whose
// existence tells that it runs, its account of a core that cannot be loaded,
// and the check that the message table holds the ids the framework reports
// under.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "core_file.h"
#include "event_log.h"
#include "event_names.h"
#include "orvosrvc_messages.h"
#include "orvosvc.h"
#include "text_buffers.h"

namespace {

// The versioned service name is this prefix and the version.
constexpr char kVersionedNamePrefix[] = "Agent Server_";

// The framework reports under ids of its own: the message file must hold them.
static_assert(MSG_RUN_FAILED_WINDOWS_ERROR == kMsgRunFailedWindowsError, "message id");
static_assert(MSG_SETTING_NOT_APPLIED == kMsgSettingNotApplied, "message id");
static_assert(MSG_PROCESS_CRASHED == kMsgProcessCrashed, "message id");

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

bool COrvoSvc::DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) {
  return DescribeCoreLoadError(dwWin32ExitCode, pwszText, cchText);
}
