/*
 * Opens the SCM and then one service in it, keeping both handles in pOpened.
 */
#include "service_open.h"

bool OpenServiceByName(const char* pszName, DWORD dwScmAccess, DWORD dwServiceAccess, OpenedService* pOpened,
                       DWORD* pdwError) {
  pOpened->hService.reset();
  pOpened->hSCM.reset(OpenSCManagerA(nullptr, nullptr, dwScmAccess));
  if (!pOpened->hSCM) {
    // Read at once and set again before the return, so that no call in between changes what the
    // caller sees.
    const DWORD dwError = GetLastError();
    if (pdwError != nullptr) *pdwError = dwError;
    SetLastError(dwError);
    return false;
  }
  pOpened->hService.reset(OpenServiceA(pOpened->hSCM.get(), pszName, dwServiceAccess));
  if (!pOpened->hService) {
    const DWORD dwError = GetLastError();
    if (pdwError != nullptr) *pdwError = dwError;
    SetLastError(dwError);
    return false;
  }
  return true;
}
