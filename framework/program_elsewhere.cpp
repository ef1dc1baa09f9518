#include "program_elsewhere.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <memory>

#include "ansi_text.h"
#include "console_text.h"
#include "program_name.h"
#include "service_binary.h"
#include "unique_handles.h"

namespace {

// One enumeration call's buffer; a larger list is read in further calls.
constexpr DWORD kEnumBufferBytes = 64 * 1024;

// True when the service pwszName runs this program, as the program check of
// every verb reads it.
bool RunsThisProgram(SC_HANDLE hSCM, const wchar_t* pwszName) {
  UniqueScHandle hService(OpenServiceW(hSCM, pwszName, SERVICE_QUERY_CONFIG));
  if (!hService) return false;
  RegisteredProgram program = {};
  if (ReadRegisteredProgram(hService.get(), &program).Failed()) return false;
  return program.eBinary == ServiceBinary::kThisProgram;
}

}  // namespace

bool FindThisProgramElsewhere(SC_HANDLE hSCM, const char* pszOwnName, char* pszOther, size_t cbOther) {
  if (cbOther == 0) return false;
  pszOther[0] = '\0';
  if (hSCM == nullptr || pszOwnName == nullptr) return false;
  wchar_t wszOwnName[kElsewhereNameBytes] = {};
  if (!AnsiToWideCut(pszOwnName, wszOwnName, _countof(wszOwnName))) {
    return false;
  }

  std::unique_ptr<BYTE[]> pbBuffer(new (std::nothrow) BYTE[kEnumBufferBytes]);
  if (!pbBuffer) return false;
  DWORD dwResume = 0;
  for (;;) {
    DWORD cbNeeded = 0;
    DWORD cServices = 0;
    const BOOL bAll =
        EnumServicesStatusExW(hSCM, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, pbBuffer.get(),
                              kEnumBufferBytes, &cbNeeded, &cServices, &dwResume, nullptr);
    const DWORD dwError = bAll ? ERROR_SUCCESS : GetLastError();
    if (!bAll && dwError != ERROR_MORE_DATA) return false;
    const auto* pServices = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(pbBuffer.get());
    for (DWORD i = 0; i < cServices; ++i) {
      const wchar_t* pwszName = pServices[i].lpServiceName;
      if (pwszName == nullptr || _wcsicmp(pwszName, wszOwnName) == 0) continue;
      if (!RunsThisProgram(hSCM, pwszName)) continue;
      if (WideCharToMultiByte(CP_UTF8, 0, pwszName, -1, pszOther, static_cast<int>(cbOther), nullptr, nullptr) == 0) {
        pszOther[0] = '\0';
        // Found, though its name does not fit: still one folder, two services.
        (void)snprintf(pszOther, cbOther, "(a service whose name is too long to show)");
      }
      return true;
    }
    if (bAll || dwResume == 0) return false;
  }
}

void PrintThisProgramElsewhereLine(const char* pszLead, const char* pszOther, DWORD dwError) {
  wchar_t wszLead[kElsewhereNameBytes + 64] = {};
  AnsiToWideCut(pszLead, wszLead, _countof(wszLead));
  wchar_t wszOther[kElsewhereNameBytes] = {};
  if (MultiByteToWideChar(CP_UTF8, 0, pszOther, -1, wszOther, static_cast<int>(_countof(wszOther))) == 0) {
    wszOther[0] = L'\0';
  }
  wchar_t wszCode[32] = {};
  if (dwError != ERROR_SUCCESS) {
    _snwprintf(wszCode, _countof(wszCode) - 1, L" (Error %lu)", static_cast<unsigned long>(dwError));
  }
  PrintConsoleText(stderr,
                   L"%s: this program is installed as the service %s (an earlier version of this folder). Remove it "
                   L"first: stop it and run \"%s -uninstall\" with the settings it was installed with, or run "
                   L"sc stop \"%s\" and sc delete \"%s\".%s\n",
                   wszLead, wszOther, ProgramNameW(), wszOther, wszOther, wszCode);
}
