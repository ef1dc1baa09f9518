#pragma once
// Runs a program to its end with its output captured.
#include <windows.h>

#include <string>
#include <vector>

namespace orvotest {

struct ProcessResult {
  DWORD exitCode = 0;  // all 32 bits, from GetExitCodeProcess
  std::string out;
  std::string err;
  bool timedOut = false;  // killed after timeoutMs
  DWORD startError = 0;   // CreateProcessW's error; 0 when the program ran
  DWORD pid = 0;          // to pick its records out of a shared trace
};

// Runs exe with args (each quoted as the C runtime parses it), stdin from NUL.
// Both pipes are drained on their own threads, so a chatty child never blocks.
ProcessResult RunProcess(const std::wstring& exe, const std::vector<std::wstring>& args, DWORD timeoutMs = 60000);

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
