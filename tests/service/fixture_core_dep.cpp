// An orvocore.dll that imports orvodep.dll: it loads only where orvodep.dll is
// found by the search the host allows the core's imports.
#include "orvocore.h"

extern "C" __declspec(dllimport) int OrvoDepAnswer();

ORVO_BOOL8 AgentServerCoreStartUp(const wchar_t*, const wchar_t*, const BYTE*, WORD, WORD, WORD, WORD, DWORD, DWORD,
                                  DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {
  return OrvoDepAnswer() == 42 ? 1 : 0;
}

ORVO_BOOL8 AgentServerCoreCleanUp() { return 1; }
