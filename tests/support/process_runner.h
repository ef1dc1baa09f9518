#pragma once
// Runs a program to its end with its output captured.
#include <windows.h>

#include <string>
#include <vector>

namespace orvotest {

struct ProcessResult {
  bool ran = false;    // the program started; nothing below it counts otherwise
  DWORD exitCode = 0;  // all 32 bits, from GetExitCodeProcess
  std::string out;
  std::string err;
  bool timedOut = false;  // killed after timeoutMs
  DWORD startError = 0;   // CreateProcessW's error; 0 when the program ran
  int starts = 0;         // CreateProcessW calls made (1359 is asked again)
  DWORD pid = 0;          // to pick its records out of a shared trace
};

// Runs exe with args (each quoted as the C runtime parses it), stdin from NUL.
// Both pipes are drained on their own threads, so a chatty child never blocks.
// A start that Wine's loader refuses with 1359 (the child died in its start-up,
// before it ran any of its code) is made again, at most twice, with a line on
// standard error. A start that fails for good is reported (see
// SetStartFailureReporter) and the result has ran false. A program killed after
// timeoutMs is told on standard error: how long it ran and, with tracePath (a
// trace log it writes), its last record, how long before the kill it was
// written and whether its main had returned.
ProcessResult RunProcess(const std::wstring& exe, const std::vector<std::wstring>& args, DWORD timeoutMs = 60000,
                         const std::wstring& tracePath = std::wstring());

// CreateProcessW (no process or thread attributes, the caller's environment and
// folder), made again at most twice, with a line on standard error, when Wine's
// loader refuses it with 1359: the child never ran. False, with the last error
// of the last try set, when it fails for good. starts, when given, receives the
// number of calls made.
bool CreateProcessRetrying(const wchar_t* exe, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                           STARTUPINFOW* si, PROCESS_INFORMATION* pi, int* starts = nullptr);

// What a start that failed for good does besides its line on standard error:
// the test programs fail the running test (start_failure_check.cpp, built into
// each program that links testsupport). Null: the line only.
using StartFailureReporter = void (*)(const std::string& what);
void SetStartFailureReporter(StartFailureReporter reporter);

// While one lives, a failed start on this thread is only the result's
// (ran false, startError): for a case about a program that may not start.
class StartMayFail {
 public:
  StartMayFail();
  ~StartMayFail();
  StartMayFail(const StartMayFail&) = delete;
  StartMayFail& operator=(const StartMayFail&) = delete;
};

// For the runner's own tests: the next count CreateProcessW calls of this
// thread fail with error instead of starting anything.
void FailNextStartsForTest(int count, DWORD error);

// The text with each "\r\n" as "\n": the C runtime's text-mode streams
// write "\n" as "\r\n".
std::string WithoutCarriageReturns(const std::string& text);

// Standard error of -install without its lines for settings the system
// refused ("Unable to set the <setting> of <name>. (Error <n>)"): Wine refuses
// one of them, and tests that are not about the settings look past them.
std::string WithoutRefusedSettingLines(const std::string& err);
// Without the write-access warnings about folders that hold the whole test
// tree (a clone under /tmp): they say where the tree lives, not what a case did.
// WithoutRefusedSettingLines drops them too.
std::string WithoutWarningsAboutTheTestTree(const std::string& err);

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArgument(const std::wstring& arg);

}  // namespace orvotest
