#pragma once
// What a step gives back, as the exit code that ends the run or the verb will
// carry it: ERROR_SUCCESS, a Windows error, or ERROR_SERVICE_SPECIFIC_ERROR with
// a code of the service's own in dwSpecific. The error travels in the value,
// never in the last error, which a trace call on the way may change.
#include <windows.h>

struct StepResult {
  DWORD dwWin32;
  DWORD dwSpecific;
  [[nodiscard]] bool Failed() const { return dwWin32 != ERROR_SUCCESS; }
};
