#pragma once
// orvomisc.dll: the product's miscellaneous library. It reads the settings file
// of the installation (orvosrvc.ini in the folder that holds orvomisc.dll) with
// the Win32 profile functions; a missing file or key means its default.
#include "companion_api.h"
#include "orvocore.h"

#ifdef ORVOMISC_BUILD
#define ORVOMISC_API ORVO_EXPORT
#else
#define ORVOMISC_API ORVO_IMPORT
#endif

// Applies the [Log] settings to lumkit.dll. Gives 0 when a setting cannot be used;
// its default then applies.
ORVOMISC_API [[nodiscard]] ORVO_BOOL8 SetAdmnConAdmnSrvLogOptions();

// The product's root directory, NUL-terminated, ending in a path separator.
// cbDir is the buffer's size in bytes. Gives 0, writing nothing, when the
// directory does not fit.
ORVOMISC_API [[nodiscard]] ORVO_BOOL8 GetAdmnConRootDir(wchar_t* pwszDir, unsigned long cbDir);

// Fills the record from the [StartUp] settings. Nothing is written outside its
// 1376 bytes. Gives 0 when a text does not fit its field (the record is then
// unusable); a number out of range is traced and takes its default.
ORVOMISC_API [[nodiscard]] ORVO_BOOL8 GetAgentServerStartUpOptions(AGENT_SERVER_STARTUP_OPTIONS* pOptions);
