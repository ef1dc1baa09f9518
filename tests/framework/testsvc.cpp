// testsvc.exe: a service built on CNTService that records each call it gets
// in the trace, and behaves as testsvc.ini beside it says:
//   [TestSvc]
//   Name=<service name>
//   OnInitWin32=0           the Windows error OnInit gives (any 32 bits; 0 succeeds)
//   OnInitSpecific=0        with 1066, the code of the service's own it gives
//   OnInitLastError=0       the last error OnInit leaves behind (any 32 bits)
//   StartPendingMs=0        OnInit takes this long...
//   StartWaitHintMs=0       ...reporting this wait hint...
//   StartCheckPoints=1      ...and a new checkpoint every 250 ms (0: none)
//   StopPendingForever=0    1: OnStop never lets Run end (stays STOP_PENDING)
// The event "Global\\<name>_release" ends a slow OnInit and Run at once, so that
// a test can end a stuck service without killing it.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ntservc.h"
#include "trace.h"
#include "unique_handles.h"

const char* const g_pszTraceModule = "testsvc.exe";

namespace {

constexpr DWORD kCheckPointPeriodMs = 250;

struct Behaviour {
  char szName[256] = "TestSvc";
  DWORD dwOnInitWin32 = ERROR_SUCCESS;
  DWORD dwOnInitSpecific = 0;
  DWORD dwOnInitLastError = 0;
  DWORD dwStartPendingMs = 0;
  DWORD dwStartWaitHintMs = 0;
  bool bStartCheckPoints = true;
  bool bStopPendingForever = false;
};

// Numbers read as text, so that values above 0x7FFFFFFF survive.
DWORD ReadNumber(const char* pszIni, const char* pszKey, DWORD dwDefault) {
  char szValue[32] = {};
  GetPrivateProfileStringA("TestSvc", pszKey, "", szValue, sizeof(szValue), pszIni);
  if (szValue[0] == '\0') return dwDefault;
  return static_cast<DWORD>(strtoul(szValue, nullptr, 0));
}

Behaviour ReadBehaviour() {
  Behaviour b;
  char szIni[MAX_PATH + 16] = {};
  const DWORD n = GetModuleFileNameA(nullptr, szIni, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return b;
  char* pszSlash = strrchr(szIni, '\\');
  if (pszSlash == nullptr) return b;
  strcpy(pszSlash + 1, "testsvc.ini");

  GetPrivateProfileStringA("TestSvc", "Name", "TestSvc", b.szName, sizeof(b.szName), szIni);
  b.dwOnInitWin32 = ReadNumber(szIni, "OnInitWin32", ERROR_SUCCESS);
  b.dwOnInitSpecific = ReadNumber(szIni, "OnInitSpecific", 0);
  b.dwOnInitLastError = ReadNumber(szIni, "OnInitLastError", 0);
  b.dwStartPendingMs = ReadNumber(szIni, "StartPendingMs", 0);
  b.dwStartWaitHintMs = ReadNumber(szIni, "StartWaitHintMs", 0);
  b.bStartCheckPoints = ReadNumber(szIni, "StartCheckPoints", 1) != 0;
  b.bStopPendingForever = ReadNumber(szIni, "StopPendingForever", 0) != 0;
  return b;
}

class TestService : public CNTService {
 public:
  explicit TestService(const Behaviour& b)
      : CNTService(b.szName), m_behaviour(b), m_stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    char szRelease[300] = {};
    FormatInto(szRelease, "Global\\%s_release", b.szName);
    m_releaseEvent.reset(CreateEventA(nullptr, TRUE, FALSE, szRelease));
  }

  StepResult OnInit() override {
    Reached("TestSvc::OnInit", "reached OnInit");
    if (m_behaviour.dwStartPendingMs > 0) {
      m_Status.dwWaitHint = m_behaviour.dwStartWaitHintMs;
      for (DWORD waited = 0; waited < m_behaviour.dwStartPendingMs; waited += kCheckPointPeriodMs) {
        if (WaitForSingleObject(m_releaseEvent.get(), kCheckPointPeriodMs) == WAIT_OBJECT_0) break;
        if (m_behaviour.bStartCheckPoints) {
          ++m_Status.dwCheckPoint;
          SetStatus(SERVICE_START_PENDING);
        }
      }
    }
    // What the result says counts, not the last error left behind.
    SetLastError(m_behaviour.dwOnInitLastError);
    return {m_behaviour.dwOnInitWin32, m_behaviour.dwOnInitSpecific};
  }

  void Run() override {
    Reached("TestSvc::Run", "reached Run");
    const HANDLE ahEvents[] = {m_stopEvent.get(), m_releaseEvent.get()};
    const DWORD dwCount = ahEvents[1] != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(dwCount, ahEvents, FALSE, INFINITE) == WAIT_OBJECT_0) {
      Reached("TestSvc::Run", "Run ends");
    } else {
      Reached("TestSvc::Run", "released");
    }
  }

  void OnStop() override {
    Reached("TestSvc::OnStop", "reached OnStop");
    if (!m_behaviour.bStopPendingForever) SetEvent(m_stopEvent.get());
  }

  void OnInterrogate() override { Reached("TestSvc::OnInterrogate", "reached OnInterrogate"); }
  void OnPause() override { Reached("TestSvc::OnPause", "reached OnPause"); }
  void OnContinue() override { Reached("TestSvc::OnContinue", "reached OnContinue"); }
  void OnShutdown() override { Reached("TestSvc::OnShutdown", "reached OnShutdown"); }

  BOOL OnUserControl(DWORD dwOpcode) override {
    char szText[64] = {};
    FormatInto(szText, "reached OnUserControl %lu", static_cast<unsigned long>(dwOpcode));
    Reached("TestSvc::OnUserControl", szText);
    return TRUE;
  }

 private:
  static void Reached(const char* pszFunction, const char* pszText) { TRACE_TEXT(LOG_TRACE, pszFunction, pszText); }

  Behaviour m_behaviour;
  UniqueHandle m_stopEvent;
  UniqueHandle m_releaseEvent;
};

}  // namespace

int main(int argc, char** argv) {
  const Behaviour behaviour = ReadBehaviour();
  TestService service(behaviour);
  DWORD dwExitCode = 0;
  if (service.ParseStandardArgs(argc, argv, &dwExitCode)) return static_cast<int>(dwExitCode);
  (void)service.StartService();  // the exit code is the service's own
  return static_cast<int>(service.m_Status.dwWin32ExitCode);
}
