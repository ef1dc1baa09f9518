/*
 * Opens the SCM and, through it, one service, keeping each call's error beside its handle.
 */
#include "verb_connection.h"

void OpenVerbConnection(const char* pszName, const VerbAccess& access, VerbConnection* pConnection) {
  VerbConnection& c = *pConnection;
  c.hService.reset();
  c.dwServiceAccess = access.dwService;
  c.dwServiceError = ERROR_INVALID_HANDLE;
  c.hSCM.reset(OpenSCManagerA(nullptr, nullptr, access.dwScm));
  c.dwScmError = c.hSCM ? ERROR_SUCCESS : GetLastError();
  if (!c.hSCM) {
    // The service was never tried, so it reports the SCM's error.
    c.dwServiceError = c.dwScmError;
    return;
  }
  c.hService.reset(OpenServiceA(c.hSCM.get(), pszName, access.dwService));
  c.dwServiceError = c.hService ? ERROR_SUCCESS : GetLastError();
}
