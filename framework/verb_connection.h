#pragma once
// The one SCM connection of a console verb, and the service as the verb opened
// it: every step of the verb (the letter-case check, the program check, the
// work, -status's fields) uses these handles.
#include <windows.h>

#include "unique_handles.h"
#include "verb_table.h"

struct VerbConnection {
  UniqueScHandle hSCM;
  // Declared after the SCM's handle, so it closes first.
  UniqueScHandle hService;
  DWORD dwScmError;      // why hSCM is null
  DWORD dwServiceError;  // why hService is null: ERROR_SERVICE_DOES_NOT_EXIST when not installed
  DWORD dwServiceAccess;  // what the service was (or is to be) opened with
};

// Connects to the SCM with the verb's rights and opens the service pszName
// with them; a failed call leaves its handle null and its error beside it.
void OpenVerbConnection(const char* pszName, const VerbAccess& access, VerbConnection* pConnection);
