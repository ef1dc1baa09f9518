// The agent server as operators see it: its description, the event whose
// existence tells that it runs, and its account of a core that cannot be
// loaded.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "ansi_text.h"
#include "core_file.h"
#include "event_log.h"
#include "event_names.h"
#include "orvosvc.h"
#include "text_buffers.h"
#include "write_access.h"

namespace {

// The versioned service name is this prefix and the version.
constexpr char kVersionedNamePrefix[] = "Agent Server_";

}  // namespace

void COrvoSvc::OnInstalled() { (void)WarnOfWritableInstallation(m_szName, stderr); }

void COrvoSvc::GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription) {
  if (cchDescription == 0) return;
  const size_t cchPrefix = strlen(kVersionedNamePrefix);
  char szDescription[kMessageBufferBytes] = {};
  if (strncmp(m_szName, kVersionedNamePrefix, cchPrefix) == 0 && m_szName[cchPrefix] != '\0') {
    FormatInto(szDescription, "Hosts the agent server core, version %s.", m_szName + cchPrefix);
  } else {
    FormatInto(szDescription, "Hosts the agent server core (%s).", m_szName);
  }
  if (!AnsiToWideCut(szDescription, pwszDescription, cchDescription)) pwszDescription[0] = L'\0';
}

BOOL COrvoSvc::GetIsRunningEventName(char* pszName, size_t cbName) {
  return VersionEventName(kIsRunningEventBase, pszName, cbName) ? TRUE : FALSE;
}

bool COrvoSvc::DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) {
  return DescribeCoreLoadError(dwWin32ExitCode, pwszText, cchText);
}
