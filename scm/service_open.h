#pragma once
// Opening a service of the local SCM by its name.
#include <windows.h>

#include "unique_handles.h"

// The SCM and one of its services; the service handle is declared last, so it
// closes first.
struct OpenedService {
  UniqueScHandle hSCM;
  UniqueScHandle hService;
};

// Opens the SCM with dwScmAccess and the service pszName with dwServiceAccess.
// False when either fails, with that call's error as the last error and in
// *pdwError (when given); hSCM is then null when the SCM itself was not opened.
[[nodiscard]] bool OpenServiceByName(const char* pszName, DWORD dwScmAccess, DWORD dwServiceAccess,
                                     OpenedService* pOpened, DWORD* pdwError = nullptr);
