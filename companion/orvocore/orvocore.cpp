// Stand-in for the agent server core: one worker thread that runs from start-up
// until clean-up (stand_in_core.cpp).
#include "orvocore.h"

#include "orvocore/stand_in_core.h"

ORVOCORE_API ORVO_BOOL8 AgentServerCoreStartUp(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock,
                                               WORD, WORD, WORD, WORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                               DWORD, DWORD, DWORD, DWORD, DWORD) {
  return orvo::core::StartUp(pwszText1, pwszText2, pbBlock);
}

ORVOCORE_API ORVO_BOOL8 AgentServerCoreCleanUp() { return orvo::core::CleanUp(); }
