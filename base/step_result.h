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

constexpr StepResult kStepSucceeded = {ERROR_SUCCESS, 0};

// The builders, one for each meaning. A failure never reads as success: what
// a call that failed without leaving an error gives is said by each.

// A failure of the service's own, which carries no Windows error.
[[nodiscard]] constexpr StepResult SpecificFailure(DWORD dwSpecific) {
  return {ERROR_SERVICE_SPECIFIC_ERROR, dwSpecific};
}

// A failed call: its Windows error; a call that left none gives the service's
// own code dwSpecific (as SpecificFailure does).
[[nodiscard]] constexpr StepResult StepFailure(DWORD dwError, DWORD dwSpecific) {
  return dwError != ERROR_SUCCESS ? StepResult{dwError, 0} : SpecificFailure(dwSpecific);
}

// A failed call of a step that has no code of its own (the framework's): its
// Windows error; a call that left none gives ERROR_GEN_FAILURE.
[[nodiscard]] constexpr StepResult StepFailure(DWORD dwError) {
  return {dwError != ERROR_SUCCESS ? dwError : static_cast<DWORD>(ERROR_GEN_FAILURE), 0};
}

// The calling thread's last error as a failed step: call it right after the
// call that failed, before anything that may change the last error.
[[nodiscard]] inline StepResult LastErrorFailure() { return StepFailure(GetLastError()); }
