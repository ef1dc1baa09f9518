// The companion floor: the protocol floor plus what the agent server host asks
// of its companion libraries for a run, and nothing else of the host. It runs
// from an installation, binds lumkit, pradel and orvomisc as the host does, and
// makes their calls in the host's order: the log options and the service name in
// main; while the start is pending the three event names, the start-up options,
// the root directory, loading orvocore.dll and its start-up; while the stop is
// pending the core's clean-up and its unloading, before the final report, as the
// host does. No events, security attributes, watcher or trace records of its own.
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "orvocore.h"
#include "orvomisc.h"
#include "pradel.h"
#include "proc_address.h"
#include "protocol_floor.h"
#include "service_name.h"

namespace {

constexpr wchar_t kCoreFileName[] = L"orvocore.dll";
// The host's buffer for the core's path.
constexpr size_t kCorePathChars = MAX_PATH;
// The base names that the host versions while its start is pending, and the
// size of its name buffers: only the naming calls are made, no event.
constexpr const char* kEventBases[] = {"OrvoSrvcCloseFromServicef", "OrvoSrvcExitFromOuterModuleEvent",
                                       "Global\\OrvoSrvcIsRunning"};
constexpr size_t kEventNameBytes = 500;

AGENT_SERVER_STARTUP_OPTIONS g_options;
HMODULE g_hCore = nullptr;
PFN_AGENT_SERVER_CORE_CLEANUP g_pfnCleanup = nullptr;

DWORD StartUp() {
  for (const char* pszBase : kEventBases) {
    char szBase[kEventNameBytes] = {};
    char szName[kEventNameBytes] = {};
    lstrcpynA(szBase, pszBase, static_cast<int>(sizeof(szBase)));
    if (!GetEventNameByVersion(szBase, szName, sizeof(szName))) return ERROR_INVALID_NAME;
  }
  memset(&g_options, 0, sizeof(g_options));
  if (!GetAgentServerStartUpOptions(&g_options)) return ERROR_INVALID_DATA;
  g_options.wszText1[kStartupTextUnits - 1] = L'\0';
  g_options.wszText2[kStartupTextUnits - 1] = L'\0';

  wchar_t wszPath[kCorePathChars] = {};
  if (!GetAdmnConRootDir(wszPath, sizeof(wszPath))) return ERROR_PATH_NOT_FOUND;
  wszPath[kCorePathChars - 1] = L'\0';
  const size_t cchDir = wcslen(wszPath);
  if (cchDir + _countof(kCoreFileName) > kCorePathChars) return ERROR_FILENAME_EXCED_RANGE;
  wmemcpy(wszPath + cchDir, kCoreFileName, _countof(kCoreFileName));
  g_hCore = LoadLibraryExW(wszPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (g_hCore == nullptr) return GetLastError();
  const auto pfnStartup = GetProcAddressAs<PFN_AGENT_SERVER_CORE_STARTUP>(g_hCore, "AgentServerCoreStartUp");
  g_pfnCleanup = GetProcAddressAs<PFN_AGENT_SERVER_CORE_CLEANUP>(g_hCore, "AgentServerCoreCleanUp");
  if (pfnStartup == nullptr || g_pfnCleanup == nullptr) return ERROR_PROC_NOT_FOUND;

  const AGENT_SERVER_STARTUP_OPTIONS& o = g_options;
  if (!pfnStartup(o.wszText1[0] != L'\0' ? o.wszText1 : nullptr, o.wszText2[0] != L'\0' ? o.wszText2 : nullptr,
                  o.abBlock, o.wValue1, o.wValue2, o.wValue3, o.wValue4, o.dwValue1, o.dwValue2, o.dwValue3, o.dwValue5,
                  o.dwValue6, o.dwValue7, o.dwValue8, o.dwValue9, o.dwValue10, o.dwValue11, o.dwValue12, o.dwValue13)) {
    return ERROR_SERVICE_SPECIFIC_ERROR;
  }
  return ERROR_SUCCESS;
}

void CleanUp() {
  // Its result does not change what the floor reports.
  (void)g_pfnCleanup();
  // Unloaded before STOPPED is reported, as the host does: once STOPPED is out
  // the process may be ended at any moment, and the core's detach has run by then.
  FreeLibrary(g_hCore);
  g_hCore = nullptr;
}

}  // namespace

int main() {
  // Its result is not read: a fault of the settings still leaves the default log.
  (void)SetAdmnConAdmnSrvLogOptions();
  char szName[kServiceNameBufferBytes];
  if (GetServiceNameOfInstallation(GetRegKeyNameByVersion, szName) != ServiceNameStatus::kOk) {
    return ERROR_INVALID_NAME;
  }
  floorsvc::FloorWork work;
  work.startUp = StartUp;
  work.cleanUp = CleanUp;
  return static_cast<int>(floorsvc::RunProtocolFloor(szName, work));
}
