#pragma once
// pradel.dll: the product's version-naming library. Turns a fixed base name into
// the name that the installed version uses for it: base name, "_", version.
// The version comes from the settings file of the installation (the folder that
// holds pradel.dll) and is read once per process. It is used exactly as written:
// a version that no name may hold (anything but printable ASCII, a "\" or "/",
// a space at its start or end, more than 257 characters) makes every call give 0.
#include "companion_api.h"

#ifdef PRADEL_BUILD
#define PRADEL_API ORVO_EXPORT
#else
#define PRADEL_API ORVO_IMPORT
#endif

// The service name (and registry key name) for a base name. Gives 0, writing
// nothing, when the result would not fit capacity bytes (NUL included) or would
// not be a valid service name.
PRADEL_API [[nodiscard]] ORVO_BOOL8 GetRegKeyNameByVersion(const char* baseName, char* versionedName,
                                                           unsigned long capacity);

// The kernel object name for a base name; a "Global\" or "Local\" prefix stays
// in front. Gives 0, writing nothing, when the result would not fit or would not
// be a valid kernel object name.
PRADEL_API [[nodiscard]] ORVO_BOOL8 GetEventNameByVersion(const char* baseName, char* versionedName,
                                                          unsigned long capacity);
