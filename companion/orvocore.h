#pragma once
// orvocore.dll, the agent server core, and the start-up options record that the
// host hands to it. The host never links the core: it loads it at run time and
// looks the two exports up by name.
#include <stddef.h>
#include <windows.h>

#include "companion_api.h"

#ifdef ORVOCORE_BUILD
#define ORVOCORE_API ORVO_EXPORT
#else
#define ORVOCORE_API extern "C"
#endif

// A text field: UTF-16, NUL-terminated within its 260 units.
constexpr size_t kStartupTextUnits = 260;
constexpr size_t kStartupBlockBytes = 260;

#pragma pack(push, 1)
struct AGENT_SERVER_STARTUP_OPTIONS {
  wchar_t wszText1[kStartupTextUnits];
  wchar_t wszText2[kStartupTextUnits];
  BYTE abBlock[kStartupBlockBytes];
  WORD wValue1;
  WORD wValue2;
  WORD wValue3;
  WORD wValue4;
  DWORD dwValue1;
  DWORD dwValue2;
  DWORD dwValue3;
  DWORD dwValue4;  // not passed to the core
  DWORD dwValue5;
  DWORD dwValue6;
  DWORD dwValue7;
  DWORD dwValue8;
  DWORD dwValue9;
  DWORD dwValue10;
  DWORD dwValue11;
  DWORD dwValue12;
  DWORD dwValue13;
  BYTE abReserved[16];
};
#pragma pack(pop)

// The layout is shared with a separately built core: every offset is fixed.
static_assert(sizeof(wchar_t) == 2, "UTF-16 text fields");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, wszText1) == 0, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, wszText2) == 520, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, abBlock) == 1040, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, wValue1) == 1300, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, wValue2) == 1302, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, wValue3) == 1304, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, wValue4) == 1306, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue1) == 1308, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue2) == 1312, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue3) == 1316, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue4) == 1320, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue5) == 1324, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue6) == 1328, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue7) == 1332, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue8) == 1336, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue9) == 1340, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue10) == 1344, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue11) == 1348, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue12) == 1352, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, dwValue13) == 1356, "layout");
static_assert(offsetof(AGENT_SERVER_STARTUP_OPTIONS, abReserved) == 1360, "layout");
static_assert(sizeof(AGENT_SERVER_STARTUP_OPTIONS) == 1376, "layout");

// Starts the core; returns nonzero once it runs, and the core goes on running
// behind it. Text pointers are null for empty texts. The three pointers stay
// valid until AgentServerCoreCleanUp has returned.
ORVOCORE_API [[nodiscard]] ORVO_BOOL8 AgentServerCoreStartUp(
    const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock, WORD wValue1, WORD wValue2, WORD wValue3,
    WORD wValue4, DWORD dwValue1, DWORD dwValue2, DWORD dwValue3, DWORD dwValue5, DWORD dwValue6, DWORD dwValue7,
    DWORD dwValue8, DWORD dwValue9, DWORD dwValue10, DWORD dwValue11, DWORD dwValue12, DWORD dwValue13);

// Shuts the core down; nonzero when it shut down cleanly. Called once after a
// successful start-up.
ORVOCORE_API [[nodiscard]] ORVO_BOOL8 AgentServerCoreCleanUp();

typedef decltype(&AgentServerCoreStartUp) PFN_AGENT_SERVER_CORE_STARTUP;
typedef decltype(&AgentServerCoreCleanUp) PFN_AGENT_SERVER_CORE_CLEANUP;
