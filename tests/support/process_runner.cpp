#include "process_runner.h"

#include <stdio.h>
#include <string.h>

#include <thread>

#include "log_records.h"
#include "test_env.h"
#include "unique_handles.h"

namespace orvotest {
namespace {

StartFailureReporter g_reporter = nullptr;
thread_local int t_mayFail = 0;
thread_local int t_failNext = 0;
thread_local DWORD t_failError = 0;

// Wine's 64-bit loader, under heavy load, now and then kills a child in its
// start-up: CreateProcessW fails with 1359 and nothing of the child ran. Such
// a start is made again, at most this many times.
constexpr int kStartAgain = 2;

// What the trace says of a process that had to be killed: its last record and
// its age, and whether its main had returned (the product's work was done).
std::string TraceOfKilled(const std::wstring& tracePath, DWORD pid) {
  if (tracePath.empty()) return std::string();
  std::vector<LogRecord> records;
  for (LogRecord& record : ReadLog(tracePath)) {
    if (record.pid == pid) records.push_back(std::move(record));
  }
  if (records.empty()) return " It wrote no trace record.";
  const LogRecord& last = records.back();
  const ULONGLONG written = LocalTimeOf(last.time);
  const ULONGLONG now = LocalTimeNow();
  std::string text = " Its last trace record";
  if (written != 0 && now >= written) text += ", written " + std::to_string((now - written) / 10000) + " ms before,";
  text += " is " + last.function + ": \"" + last.text + "\".";
  if (HasRecord(records, "main", "Exit", pid)) {
    text += " Its main had returned: its work was done, the process did not end.";
  } else {
    text += " Its main had not returned: it hung in its work.";
  }
  return text;
}

std::string CommandLineOf(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::wstring line = exe;
  for (const std::wstring& arg : args) line += L" " + QuoteArgument(arg);
  return ToUtf8(line);
}

void ReportStartFailure(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  fflush(stderr);
  if (g_reporter != nullptr && t_mayFail == 0) g_reporter(what);
}

// ReadFile fails once the last write end is closed and the pipe is empty; that is the normal way
// out of the loop.
void Drain(HANDLE hRead, std::string* out) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(hRead, buffer, sizeof(buffer), &got, nullptr) && got > 0) out->append(buffer, got);
}

// A pipe whose write end the child inherits.
bool MakePipe(UniqueHandle* read, UniqueHandle* write) {
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  read->reset(r);
  write->reset(w);
  // CreatePipe made both ends inheritable; the read end is taken back so that the child gets no
  // copy of it.
  return SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

}  // namespace

std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "\r" on its own stays: "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::wstring QuoteArgument(const std::wstring& arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows whether they stand before a quote:
  // a\"b comes out as "a\\\"b", one backslash having become three.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

void SetStartFailureReporter(StartFailureReporter reporter) { g_reporter = reporter; }

StartMayFail::StartMayFail() { ++t_mayFail; }
StartMayFail::~StartMayFail() { --t_mayFail; }

void FailNextStartsForTest(int count, DWORD error) {
  t_failNext = count;
  t_failError = error;
}

bool CreateProcessRetrying(const wchar_t* exe, wchar_t* commandLine, BOOL inheritHandles, DWORD flags,
                           STARTUPINFOW* si, PROCESS_INFORMATION* pi, int* starts) {
  for (int tries = 1;; ++tries) {
    if (starts != nullptr) *starts = tries;
    BOOL started = FALSE;
    if (t_failNext > 0) {
      --t_failNext;
      SetLastError(t_failError);
    } else {
      started = CreateProcessW(exe, commandLine, nullptr, nullptr, inheritHandles, flags, nullptr, nullptr, si, pi);
    }
    if (started) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || tries > kStartAgain) {
      SetLastError(error);
      return false;
    }
    fprintf(stderr,
            "%s did not start (CreateProcessW failed with 1359: Wine's loader ended it in its start-up): started "
            "again\n",
            ToUtf8(commandLine).c_str());
    fflush(stderr);
  }
}

ProcessResult RunProcess(const std::wstring& exe, const std::vector<std::wstring>& args, DWORD timeoutMs,
                         const std::wstring& tracePath) {
  ProcessResult result;
  std::wstring commandLine = QuoteArgument(exe);
  for (const std::wstring& arg : args) commandLine += L" " + QuoteArgument(arg);

  UniqueHandle outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite)) {
    result.startError = GetLastError();
    ReportStartFailure("Cannot make the pipes for " + CommandLineOf(exe, args) + ": error " +
                       std::to_string(result.startError));
    return result;
  }
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  UniqueFile nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = outWrite.get();
  si.hStdError = errWrite.get();
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessRetrying(exe.c_str(), &commandLine[0], TRUE, 0, &si, &pi, &result.starts)) {
    result.startError = GetLastError();
    ReportStartFailure(CommandLineOf(exe, args) + " did not start: CreateProcessW failed with " +
                       std::to_string(result.startError) + " (" + std::to_string(result.starts) + " tries)");
    return result;
  }
  result.ran = true;
  result.startError = 0;
  result.pid = pi.dwProcessId;
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  // Only the child holds the write ends now: the readers see the end of output
  // when it exits.
  outWrite.reset();
  errWrite.reset();
  nul.reset();

  std::thread outReader(Drain, outRead.get(), &result.out);
  std::thread errReader(Drain, errRead.get(), &result.err);
  const DWORD begin = GetTickCount();
  std::string killed;
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    // Its exit code is not known yet, even in its exit (Wine gives STILL_ACTIVE
    // until the last thread has ended): the trace tells what it had done.
    killed = CommandLineOf(exe, args) + " (pid " + std::to_string(pi.dwProcessId) + ") had not ended after " +
             std::to_string(GetTickCount() - begin) + " ms: killed.";
    killed += TraceOfKilled(tracePath, pi.dwProcessId);
    TerminateProcess(process.get(), ERROR_TIMEOUT);
    WaitForSingleObject(process.get(), 10000);
  }
  outReader.join();
  errReader.join();
  GetExitCodeProcess(process.get(), &result.exitCode);
  if (result.timedOut) {
    fprintf(stderr, "%s\n", killed.c_str());
    fflush(stderr);
  }
  return result;
}

}  // namespace orvotest

namespace orvotest {

namespace {

// A folder that holds the whole test tree (the clone's parents, /tmp on a
// Unix machine): what it lets others do is the machine's, not the case's.
bool HoldsTheTestTree(const std::string& path) {
  const std::string work = ToUtf8(WorkDir());
  return !path.empty() && path.size() < work.size() && _strnicmp(work.c_str(), path.c_str(), path.size()) == 0 &&
         (work[path.size()] == '\\' || path.back() == '\\');
}

// The lines of text (each with its line end) that drop() does not take.
template <typename Drop>
std::string KeepLines(const std::string& text, Drop drop) {
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    if (!drop(line)) kept += line;
    at = end;
  }
  return kept;
}

}  // namespace

std::string WithoutWarningsAboutTheTestTree(const std::string& err) {
  static const std::string kHead = "Warning: ";
  static const std::string kTail = " may be written by ";
  return KeepLines(err, [](const std::string& line) {
    // The folder is what stands between the two phrases: "Warning: D:\src may be written by X"
    // gives D:\src.
    const size_t tail = line.find(kTail);
    return line.compare(0, kHead.size(), kHead) == 0 && tail != std::string::npos &&
           HoldsTheTestTree(line.substr(kHead.size(), tail - kHead.size()));
  });
}

std::string WithoutRefusedSettingLines(const std::string& err) {
  return KeepLines(WithoutWarningsAboutTheTestTree(err), [](const std::string& line) {
    // 18 is the length of the phrase compared; the error part must be there as well, so other
    // messages are kept.
    return line.compare(0, 18, "Unable to set the ") == 0 && line.find(". (Error ") != std::string::npos;
  });
}

}  // namespace orvotest
