/*
 * Runs a child process with its output piped back, and filters captured text so that tests can
 * compare it. RunProcess joins the quoted arguments into one command line, hands the child the
 * write ends of two pipes, closes its own copies and lets two threads read until the pipes end.
 * The filters for standard error go line by line through KeepLines, which keeps the other lines
 * byte for byte.
 */
#include "process_runner.h"

#include <string.h>

#include <thread>

#include "test_env.h"
#include "unique_handles.h"

namespace orvotest {
namespace {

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

ProcessResult RunProcess(const std::wstring& exe, const std::vector<std::wstring>& args, DWORD timeoutMs) {
  ProcessResult result;
  std::wstring commandLine = QuoteArgument(exe);
  for (const std::wstring& arg : args) commandLine += L" " + QuoteArgument(arg);

  UniqueHandle outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite)) {
    result.startError = GetLastError();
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
  if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    result.startError = GetLastError();
    return result;
  }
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
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(process.get(), ERROR_TIMEOUT);
    WaitForSingleObject(process.get(), 10000);
  }
  // The readers write into result, so both must end before it is returned.
  outReader.join();
  errReader.join();
  GetExitCodeProcess(process.get(), &result.exitCode);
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
