#include "run_bounds.h"

#include "service_config.h"
#include "service_open.h"
#include "text_buffers.h"
#include "trace.h"

namespace {
// Left of the preshutdown timeout for the rest of the stop: the final report,
// and the margin for a machine that is busy shutting down.
constexpr DWORD kStopMarginMaxMs = 15000;

// "<bound> s (preshutdown timeout <t> s)", in milliseconds where either is not whole.
void BoundText(DWORD dwBoundMs, DWORD dwTimeoutMs, char* pszText, size_t cbText) {
  const char* const pszFloor = dwBoundMs == kCleanupBoundFloorMs && dwBoundMs > dwTimeoutMs ? ", its floor" : "";
  if (dwBoundMs % 1000 == 0 && dwTimeoutMs % 1000 == 0) {
    FormatText(pszText, cbText, "%lu s%s (preshutdown timeout %lu s)", static_cast<unsigned long>(dwBoundMs / 1000),
               pszFloor, static_cast<unsigned long>(dwTimeoutMs / 1000));
  } else if (dwBoundMs % 1000 == 0) {
    FormatText(pszText, cbText, "%lu s%s (preshutdown timeout %lu ms)", static_cast<unsigned long>(dwBoundMs / 1000),
               pszFloor, static_cast<unsigned long>(dwTimeoutMs));
  } else {
    FormatText(pszText, cbText, "%lu ms (preshutdown timeout %lu ms)", static_cast<unsigned long>(dwBoundMs),
               static_cast<unsigned long>(dwTimeoutMs));
  }
}

// The preshutdown timeout the SCM holds for the service; false when it cannot
// be read.
bool ReadPreshutdownTimeoutMs(const char* pszServiceName, DWORD* pdwTimeoutMs) {
  OpenedService opened;
  if (!OpenServiceByName(pszServiceName, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG, &opened)) return false;
  SERVICE_PRESHUTDOWN_INFO info = {};
  DWORD cbNeeded = 0;
  if (!QueryServiceConfig2W(opened.hService.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<BYTE*>(&info),
                            sizeof(info), &cbNeeded)) {
    return false;
  }
  *pdwTimeoutMs = info.dwPreshutdownTimeout;
  return true;
}
}  // namespace

DWORD CleanupBoundForPreshutdownMs(DWORD dwPreshutdownTimeoutMs) {
  const DWORD dwQuarter = dwPreshutdownTimeoutMs / 4;
  const DWORD dwBoundMs = dwPreshutdownTimeoutMs - (dwQuarter < kStopMarginMaxMs ? dwQuarter : kStopMarginMaxMs);
  return dwBoundMs < kCleanupBoundFloorMs ? kCleanupBoundFloorMs : dwBoundMs;
}

DWORD DefaultCleanupBoundMs(char* pszText, size_t cbText) {
  const DWORD dwBoundMs = CleanupBoundForPreshutdownMs(kPreshutdownTimeoutMs);
  FormatText(pszText, cbText, "%lu s (preshutdown timeout not read yet: %lu s by default)",
             static_cast<unsigned long>(dwBoundMs / 1000), static_cast<unsigned long>(kPreshutdownTimeoutMs / 1000));
  return dwBoundMs;
}

DWORD CoreCleanupBoundMs(const char* pszServiceName, char* pszText, size_t cbText) {
  DWORD dwTimeoutMs = kPreshutdownTimeoutMs;
  if (!ReadPreshutdownTimeoutMs(pszServiceName, &dwTimeoutMs)) {
    const DWORD dwError = GetLastError();
    char szMessage[kBoundTextChars * 2] = {};
    FormatInto(szMessage, "The preshutdown timeout was not read (error %lu): the clean-up bound follows %lu s",
               static_cast<unsigned long>(dwError), static_cast<unsigned long>(kPreshutdownTimeoutMs / 1000));
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", szMessage);
    dwTimeoutMs = kPreshutdownTimeoutMs;
  }
  const DWORD dwBoundMs = CleanupBoundForPreshutdownMs(dwTimeoutMs);
  BoundText(dwBoundMs, dwTimeoutMs, pszText, cbText);
  return dwBoundMs;
}
