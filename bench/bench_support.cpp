#include "bench_support.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "poll.h"
#include "proc_address.h"
#include "service_name.h"
#include "service_state.h"
#include "test_env.h"

namespace bench {

// Atomic, so that another thread can set it while a wait here is polling it.
std::atomic<bool> g_cancel{false};

// Does not return: callers go on after their check as if the call had succeeded, so this must keep
// throwing.
void Fail(const std::string& what, DWORD error) { throw Failure{what, error}; }

void ThrowIfCancelled() {
  if (g_cancel.load()) Fail("interrupted");
}

// Sleeps in slices of at most about 100 ms, so that a cancellation is noticed soon even in a long
// pause. The end is fixed once from the clock, so the slices' overruns do not add up: with 250 ms
// to go it sleeps about 100, 100 and 51.
void Pause(DWORD ms) {
  const double end = NowMs() + ms;
  for (;;) {
    ThrowIfCancelled();
    const double left = end - NowMs();
    if (left <= 0) return;
    // The cast drops the fraction, so 1 is added: with 0.4 ms left, Sleep(0) would spin until the
    // end is reached.
    Sleep(left > 100 ? 100 : static_cast<DWORD>(left) + 1);
  }
}

// Milliseconds from the performance counter, with fractions. The zero point is arbitrary, so only
// the difference of two readings means anything.
double NowMs() {
  // The counter's frequency is fixed while the system runs, so it is asked for once, at the first
  // call.
  static const double s_msPerTick = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 / static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * s_msPerTick;
}

// Text and paths as the tests have them (testsupport_plain).
std::string Utf8(const std::wstring& text) { return orvotest::ToUtf8(text); }
std::wstring Wide(const std::string& text) { return orvotest::FromUtf8(text); }
std::wstring Join(const std::wstring& a, const std::wstring& b) { return orvotest::JoinPath(a, b); }

// The part before the last separator of either kind: "C:\bench\out.json" gives "C:\bench". A bare
// file name gives ".", the current folder, so the result can go straight to MakeDirs.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

// ---- Summaries ----------------------------------------------------------------

namespace {

// Linear interpolation between the closest ranks.
double Percentile(const std::vector<double>& sorted, double p) {
  // Needed before the rank is worked out: size() - 1 is unsigned and would wrap to a huge number
  // for an empty list.
  if (sorted.empty()) return 0;
  // For 5 samples and p = 0.9 the rank is 3.6: the result lies 0.6 of the way from sorted[3] to
  // sorted[4]. The input must already be in ascending order.
  const double rank = p * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(rank);
  // At the last rank there is no next sample, so hi stays on lo and the interpolation adds
  // nothing.
  const size_t hi = lo + 1 < sorted.size() ? lo + 1 : lo;
  const double frac = rank - static_cast<double>(lo);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      // _snprintf writes no NUL when the text fills the space it is given, hence the explicit
      // terminator after each call in these functions.
      _snprintf(esc, sizeof(esc) - 1, "\\u%04x", u);
      esc[sizeof(esc) - 1] = '\0';
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Six significant digits, with an exponent when the number is large: 1234567 becomes 1.23457e+06,
// which JSON accepts.
std::string JsonNumber(double value) {
  char text[64];
  _snprintf(text, sizeof(text) - 1, "%.6g", value);
  text[sizeof(text) - 1] = '\0';
  return text;
}

}  // namespace

// The goal as Print and the JSON lines show it, such as "<= 5". A row without a goal gives an
// empty text.
std::string GoalText(const Row& row) {
  switch (row.goal) {
    case GoalKind::kAtMost:
      return "<= " + FormatNumber(row.goalValue);
    case GoalKind::kBelow:
      return "< " + FormatNumber(row.goalValue);
    case GoalKind::kAtLeast:
      return ">= " + FormatNumber(row.goalValue);
    case GoalKind::kEqual:
      return "== " + FormatNumber(row.goalValue);
    case GoalKind::kNone:
      break;
  }
  return std::string();
}

// Takes the samples by value because sorting reorders them; the caller's list keeps its measuring
// order. An empty list returns with n = 0, which Report::Add treats as a missed goal.
Summary Summarise(std::vector<double> samples) {
  Summary s;
  s.n = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = Percentile(samples, 0.5);
  s.p10 = Percentile(samples, 0.1);
  s.p90 = Percentile(samples, 0.9);
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

// Fewer decimals as the number grows, to keep the table's columns narrow: 1234.56 gives 1234.6,
// 12.3 gives 12.30 and 0.25 gives 0.250. Whole numbers, and those from 100000 up, have no
// decimals. The size is judged without the sign.
std::string FormatNumber(double value) {
  char text[64];
  const double a = value < 0 ? -value : value;
  if (a == 0) {
    return "0";
  } else if (a >= 100000 || value == std::floor(value)) {
    _snprintf(text, sizeof(text) - 1, "%.0f", value);
  } else if (a >= 100) {
    _snprintf(text, sizeof(text) - 1, "%.1f", value);
  } else if (a >= 1) {
    _snprintf(text, sizeof(text) - 1, "%.2f", value);
  } else {
    _snprintf(text, sizeof(text) - 1, "%.3f", value);
  }
  text[sizeof(text) - 1] = '\0';
  return text;
}

// Stores the row and its verdict and returns the stored row, so a caller can still amend it. The
// verdict is worked out here once; changing the goal or the figures afterwards does not update it.
Row& Report::Add(const std::string& name, const std::string& unit, const std::vector<double>& samples, GoalKind goal,
                 double goalValue, const std::string& note) {
  Row row;
  row.name = name;
  row.unit = unit;
  row.s = Summarise(samples);
  row.goal = goal;
  row.goalValue = goalValue;
  row.note = note;
  switch (goal) {
    case GoalKind::kAtMost:
      // The median is what counts, so a few outliers do not miss a goal. Without samples the goal
      // is missed, whatever its value: a measurement that gave nothing must not look like a
      // success.
      row.met = row.s.n > 0 && row.s.median <= goalValue;
      break;
    case GoalKind::kBelow:
      row.met = row.s.n > 0 && row.s.median < goalValue;
      break;
    case GoalKind::kAtLeast:
      row.met = row.s.n > 0 && row.s.median >= goalValue;
      break;
    case GoalKind::kEqual:
      // Stricter than the other goals: with the smallest and the largest sample both equal to the
      // goal, all samples are. One stray value misses it even when the median is right.
      row.met = row.s.n > 0 && row.s.median == goalValue && row.s.min == goalValue && row.s.max == goalValue;
      break;
    case GoalKind::kNone:
      break;
  }
  m_rows.push_back(row);
  // Rows and texts share one list of lines, which keeps the order they were added in. The line
  // holds the row's index, so it stays right when the row storage grows.
  m_lines.push_back(Line{true, m_rows.size() - 1, std::string()});
  return m_rows.back();
}

// Sections and notes appear in the printed table but not in the JSON lines, which are built from
// the rows alone.
void Report::Section(const std::string& title) { m_lines.push_back(Line{false, 0, "## " + title}); }
void Report::Note(const std::string& text) { m_lines.push_back(Line{false, 0, "   note: " + text}); }

size_t Report::Missed() const {
  size_t missed = 0;
  for (const Row& row : m_rows) {
    // A row without a goal is information only and cannot be missed, whatever its met field holds.
    if (row.goal != GoalKind::kNone && !row.met) ++missed;
  }
  return missed;
}

void Report::Print() const {
  printf("%-40s %-6s %9s %9s %9s %9s %9s %4s  %-9s %s\n", "figure", "unit", "median", "p10", "p90", "min", "max", "n",
         "goal", "result");
  for (const Line& line : m_lines) {
    if (!line.isRow) {
      printf("%s\n", line.text.c_str());
      continue;
    }
    const Row& row = m_rows[line.row];
    const std::string goal = GoalText(row);
    const char* result = row.goal == GoalKind::kNone ? "" : (row.met ? "met" : "MISSED");
    printf("%-40s %-6s %9s %9s %9s %9s %9s %4u  %-9s %s%s%s\n", row.name.c_str(), row.unit.c_str(),
           FormatNumber(row.s.median).c_str(), FormatNumber(row.s.p10).c_str(), FormatNumber(row.s.p90).c_str(),
           FormatNumber(row.s.min).c_str(), FormatNumber(row.s.max).c_str(), static_cast<unsigned>(row.s.n),
           goal.c_str(), result, row.note.empty() ? "" : "  ", row.note.c_str());
  }
  // Pushes the table out at once, so it is not held back in the buffer when the output goes to a
  // file or a pipe.
  fflush(stdout);
}

// Adds one JSON object per row to the file, creating file and folder as needed. Here a failure
// comes back as false and *error instead of a Failure.
bool Report::AppendJsonLines(const std::wstring& path, const std::string& describe, bool quick, DWORD* error) const {
  SYSTEMTIME now;
  // UTC, as the Z in the stamp says. It is taken once, so all rows of one run carry the same time
  // and can be grouped by it.
  GetSystemTime(&now);
  char stamp[40];
  _snprintf(stamp, sizeof(stamp) - 1, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
            now.wMinute, now.wSecond);
  stamp[sizeof(stamp) - 1] = '\0';

  std::string lines;
  for (const Row& row : m_rows) {
    std::string line = "{\"time\":" + JsonString(stamp) + ",\"describe\":" + JsonString(describe) +
                       ",\"quick\":" + (quick ? "true" : "false") + ",\"name\":" + JsonString(row.name) +
                       ",\"unit\":" + JsonString(row.unit) + ",\"median\":" + JsonNumber(row.s.median) +
                       ",\"p10\":" + JsonNumber(row.s.p10) + ",\"p90\":" + JsonNumber(row.s.p90) +
                       ",\"min\":" + JsonNumber(row.s.min) + ",\"max\":" + JsonNumber(row.s.max) +
                       ",\"n\":" + std::to_string(row.s.n);
    // The goal and met members are left out for a row without a goal, so a reader of the file must
    // not expect them in each object.
    if (row.goal != GoalKind::kNone) {
      line += ",\"goal\":" + JsonString(GoalText(row)) + ",\"met\":" + (row.met ? "true" : "false");
    }
    if (!row.note.empty()) line += ",\"note\":" + JsonString(row.note);
    lines += line + "}\n";
  }

  // MakeDirs throws, but this method promises a return value, so the Failure is turned into one
  // here.
  try {
    MakeDirs(FolderOf(path));
  } catch (const Failure& failure) {
    *error = failure.error;
    return false;
  }
  // With FILE_APPEND_DATA and no write access, writes go to the end of the file and earlier runs
  // stay. Others may read the file meanwhile, but not open it for writing.
  UniqueFile file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    *error = GetLastError();
    return false;
  }
  DWORD written = 0;
  // The whole text goes out in one call, and a short write counts as a failure too.
  if (!WriteFile(file.get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) ||
      written != lines.size()) {
    *error = GetLastError();
    return false;
  }
  return true;
}

// ---- Files ----------------------------------------------------------------------

// The tests' file helpers, with the benchmark's rule that a failure ends the run.
bool FileExists(const std::wstring& path) { return orvotest::PathExists(path); }

void MakeDirs(const std::wstring& path) {
  if (!orvotest::MakeDirs(path)) Fail("cannot create folder " + Utf8(path), GetLastError());
}

bool RemoveTree(const std::wstring& path) { return orvotest::RemoveTree(path); }

void WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  DWORD error = 0;
  if (!orvotest::WriteFileBytes(path, bytes, &error)) Fail("cannot write " + Utf8(path), error);
}

std::string ReadWholeFile(const std::wstring& path) {
  if (!orvotest::FileExists(path)) Fail("cannot open " + Utf8(path), ERROR_FILE_NOT_FOUND);
  return orvotest::ReadFileBytes(path);
}

// Builds an installation in workDir\version from the files directly in distDir, writes its
// settings and finds out its service name. It registers no service: that is left to Scm::Create.
Installation MakeInstallation(const std::wstring& distDir, const std::wstring& workDir, const std::string& version,
                              const std::string& extraIni) {
  Installation inst;
  inst.version = version;
  inst.dir = Join(workDir, Wide(version));
  RemoveTree(inst.dir);
  MakeDirs(inst.dir);

  WIN32_FIND_DATAW data = {};
  UniqueFind find(FindFirstFileW(Join(distDir, L"*").c_str(), &data));
  if (!find) Fail("cannot list " + Utf8(distDir), GetLastError());
  size_t copied = 0;
  do {
    // Subfolders are not copied; this also skips the "." and ".." entries that the search returns.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring from = Join(distDir, data.cFileName);
    if (!CopyFileW(from.c_str(), Join(inst.dir, data.cFileName).c_str(), FALSE)) {
      Fail("cannot copy " + Utf8(from), GetLastError());
    }
    ++copied;
  } while (FindNextFileW(find.get(), &data));
  if (!FileExists(inst.Exe())) Fail("no orvosrvc.exe in " + Utf8(distDir) + " (" + std::to_string(copied) + " files)");

  // extraIni follows the Version line, so keys at its start belong to [Product] until it opens a
  // section of its own.
  WriteWholeFile(Join(inst.dir, L"orvosrvc.ini"), "[Product]\r\nVersion=" + version + "\r\n" + extraIni);
  // Has to come after the copy, because it loads pradel.dll from the new folder.
  inst.serviceName = ServiceNameOf(inst.dir);
  return inst;
}

std::wstring ServiceNameOf(const std::wstring& dir) {
  const std::wstring path = Join(dir, L"pradel.dll");
  // With this flag the DLL's own dependencies are looked for in its folder instead of the
  // benchmark's, so each installation answers with its own files. The flag needs dir to be an
  // absolute path.
  UniqueModule pradel(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!pradel) Fail("LoadLibraryExW " + Utf8(path), GetLastError());
  const auto pfnGetRegKeyName = GetProcAddressAs<PfnGetRegKeyNameByVersion>(pradel.get(), "GetRegKeyNameByVersion");
  char szName[kServiceNameBufferBytes];
  if (GetServiceNameOfInstallation(pfnGetRegKeyName, szName) != ServiceNameStatus::kOk) {
    Fail("no service name for the installation " + Utf8(dir));
  }
  // The name is converted from the local buffer before pradel goes out of scope and the DLL is
  // unloaded.
  return Wide(szName);
}

// ---- Child processes ----------------------------------------------------------------

ProcessRun RunProcess(const std::wstring& exe, const std::wstring& arg, Output output, DWORD timeoutMs) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  UniqueFile nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  if (!nul) Fail("cannot open NUL", GetLastError());
  // The pipe's read end stays here (not inherited); its write end goes to the
  // child and is closed here once the child has it, so the read ends with the
  // child's last handle.
  UniqueHandle readEnd;
  UniqueHandle writeEnd;
  if (output == Output::kPipe) {
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &inherit, 0)) Fail("CreatePipe", GetLastError());
    readEnd.reset(hRead);
    writeEnd.reset(hWrite);
    if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) Fail("SetHandleInformation", GetLastError());
  }

  std::wstring command = L"\"" + exe + L"\"";
  if (!arg.empty()) command += L" " + arg;
  std::vector<wchar_t> buffer(command.begin(), command.end());
  buffer.push_back(L'\0');

  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = writeEnd ? writeEnd.get() : nul.get();
  si.hStdError = si.hStdOutput;
  PROCESS_INFORMATION pi = {};

  ProcessRun run;
  const double start = NowMs();
  if (!CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    Fail("cannot run " + Utf8(command), GetLastError());
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  writeEnd.reset();
  // Read as the output comes, so that a child never waits on a full pipe.
  std::thread reader;
  if (readEnd) {
    reader = std::thread([&readEnd] {
      char bytes[4096];
      DWORD got = 0;
      while (ReadFile(readEnd.get(), bytes, sizeof(bytes), &got, nullptr) && got > 0) {
      }
    });
  }
  const DWORD wait = WaitForSingleObject(process.get(), timeoutMs);
  if (reader.joinable()) {
    if (wait != WAIT_OBJECT_0) TerminateProcess(process.get(), ERROR_TIMEOUT);
    reader.join();
  }
  run.wallMs = NowMs() - start;
  if (wait != WAIT_OBJECT_0) {
    const DWORD error = wait == WAIT_FAILED ? GetLastError() : WAIT_TIMEOUT;
    TerminateProcess(process.get(), ERROR_TIMEOUT);
    Fail(Utf8(command) + " did not end", error);
  }
  if (!GetExitCodeProcess(process.get(), &run.exitCode)) Fail("no exit code of " + Utf8(command), GetLastError());
  return run;
}

// ---- Services -----------------------------------------------------------------------

Scm::Scm() : m_scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
  // Full access to the service manager normally needs an elevated administrator, so a run without
  // those rights ends here.
  if (!m_scm) Fail("OpenSCManagerW", GetLastError());
}

UniqueScHandle Scm::Open(const std::wstring& name, DWORD access) const {
  UniqueScHandle service(OpenServiceW(m_scm.get(), name.c_str(), access));
  if (!service) Fail("OpenServiceW " + Utf8(name), GetLastError());
  return service;
}

// Asks for the least access it needs. A service marked for deletion still counts as existing while
// some handle to it is open.
bool Scm::Exists(const std::wstring& name) const {
  UniqueScHandle service(OpenServiceW(m_scm.get(), name.c_str(), SERVICE_QUERY_STATUS));
  return service.valid();
}

SERVICE_STATUS_PROCESS Scm::Query(SC_HANDLE service) const {
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed)) {
    Fail("QueryServiceStatusEx", GetLastError());
  }
  return status;
}

// Returns once the SCM has accepted the start, which is before the service is running; WaitFor
// does that waiting. A locked service database is temporary, so that error alone is retried, every
// 200 ms for about 30 seconds.
void Scm::Start(SC_HANDLE service, const std::wstring& name) const {
  const double start = NowMs();
  for (;;) {
    if (StartServiceW(service, 0, nullptr)) return;
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_DATABASE_LOCKED || NowMs() - start > 30000) Fail("StartServiceW " + Utf8(name), error);
    Pause(200);
  }
}

SERVICE_STATUS_PROCESS Scm::WaitFor(SC_HANDLE service, const std::wstring& name, DWORD state, DWORD pollMs,
                                    DWORD timeoutMs) const {
  const double start = NowMs();
  for (;;) {
    const SERVICE_STATUS_PROCESS status = Query(service);
    // Tested before the check for a stopped service, so that waiting for SERVICE_STOPPED itself
    // succeeds.
    if (status.dwCurrentState == state) return status;
    // A service that has stopped will not reach another state by itself, so the wait ends now with
    // its exit codes instead of running into the timeout. Call this only after the start was
    // accepted, or the old stopped state is taken for a failure.
    if (status.dwCurrentState == SERVICE_STOPPED) {
      Fail(Utf8(name) + " stopped (exit code " + std::to_string(status.dwWin32ExitCode) + ", service code " +
               std::to_string(status.dwServiceSpecificExitCode) + ")",
           status.dwWin32ExitCode);
    }
    if (NowMs() - start > timeoutMs) {
      Fail(Utf8(name) + " stayed " + ServiceStateName(status.dwCurrentState), ERROR_TIMEOUT);
    }
    ThrowIfCancelled();
    // pollMs sets the precision of the times measured around this wait: a change of state is seen
    // up to one interval late.
    Sleep(pollMs);
  }
}

void Scm::Create(const std::wstring& name, const std::wstring& binaryPath) const {
  // Registered like the product's own service (own process, interactive), but
  // started on demand only: nothing of it comes back at a prefix boot.
  UniqueScHandle service(CreateServiceW(m_scm.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START,
                                        SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr));
  if (!service) Fail("CreateServiceW " + Utf8(name), GetLastError());
}

// Stops and deletes the service and returns whether it is gone; one that does not exist counts as
// success. The steps in between are not checked one by one, as the final Exists call decides.
bool Scm::Remove(const std::wstring& name) const {
  constexpr DWORD kPollMs = 50;
  {
    UniqueScHandle service(OpenServiceW(m_scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    // Refreshes status for the conditions below. A failed query ends the waits, since the state
    // can then no longer be followed.
    auto query = [&] {
      return QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof(status), &needed) != FALSE;
    };
    // A start in progress refuses STOP: let it end first.
    orvotest::PollUntil([&] { return !query() || status.dwCurrentState != SERVICE_START_PENDING; },
                        orvotest::kPollBoundMs, kPollMs);
    if (query() && status.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored = {};
      ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
      orvotest::PollUntil([&] { return !query() || status.dwCurrentState == SERVICE_STOPPED; }, orvotest::kPollBoundMs,
                          kPollMs);
      // The process id is 0 when no process runs for the service, and then there is nothing to
      // end.
      if (status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0) {
        // Last resort for a service that will not stop.
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId));
        if (process) {
          TerminateProcess(process.get(), ERROR_PROCESS_ABORTED);
          // TerminateProcess only begins the end of the process; the wait, of at most 10 seconds,
          // lets it finish before the service is deleted.
          WaitForSingleObject(process.get(), 10000);
        }
      }
    }
    // This only marks the service for deletion. It disappears when it has stopped and the last
    // handle to it is closed, which is why the block ends here and closes this one.
    DeleteService(service.get());
  }
  // Waits for the name to be free again, because creating a service under a name still marked for
  // deletion fails.
  orvotest::PollUntil([&] { return !Exists(name); }, orvotest::kPollBoundMs, kPollMs);
  // The key of an event source with the service's name, which deleting the service does not
  // remove. It may not exist, so the result is ignored.
  const std::wstring eventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventLogKey.c_str());
  return !Exists(name);
}

// Lists the installed services, running or not, whose names begin with one of the prefixes.
std::vector<std::wstring> Scm::Find(const std::vector<std::wstring>& prefixes) const {
  std::vector<std::wstring> names;
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  std::vector<BYTE> buffer(64 * 1024);
  for (;;) {
    const BOOL ok =
        EnumServicesStatusExW(m_scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // ERROR_MORE_DATA is no failure: the buffer holds a first part of the list, which is used
    // below, and resume makes the next call go on after it.
    if (!ok && error != ERROR_MORE_DATA) Fail("EnumServicesStatusExW", error);
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      // Copied, because lpServiceName points into the buffer, which the next round overwrites or
      // moves.
      const std::wstring name = entries[i].lpServiceName;
      for (const std::wstring& prefix : prefixes) {
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
      }
    }
    if (ok) break;
    // needed is the size of the entries still to come, so the buffer grows only when they would
    // not fit in the next call.
    if (needed > buffer.size()) buffer.resize(needed);
  }
  return names;
}

// Goes on after a failure, so one stubborn service does not leave the others behind.
bool ServiceJanitor::RemoveAll() {
  bool all = true;
  for (const std::wstring& name : m_names) {
    if (!m_scm.Remove(name)) {
      fprintf(stderr, "orvobench: could not remove the service %s\n", Utf8(name).c_str());
      all = false;
    }
  }
  // The names that failed are dropped as well, so a second call does not try them again.
  m_names.clear();
  return all;
}

// ---- Looking at another process ---------------------------------------------------

namespace {

// The fixed head of SYSTEM_PROCESS_INFORMATION, as laid out for 32 and 64 bits.
struct ProcessInfoHead {
  // The order and the types set the offsets, with the compiler's own padding before pointers in
  // 64-bit builds. LookAt copies raw bytes over this structure, so no field may be moved or left
  // out, even if it is not read.
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  // These three fields are a UNICODE_STRING written out: two lengths in bytes, then the pointer.
  USHORT ImageNameLength;
  USHORT ImageNameMaximumLength;
  PWSTR ImageNameBuffer;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG_PTR UniqueProcessKey;
};

typedef LONG(WINAPI* PFN_NT_QUERY_SYSTEM_INFORMATION)(ULONG, void*, ULONG, ULONG*);
constexpr ULONG kSystemProcessInformation = 5;
// Negative as a LONG, like other error statuses, so status >= 0 is the test for success in LookAt.
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// A FILETIME counts units of 100 ns, 10000 to the millisecond: 25000000 becomes 2500 ms.
double Ms(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<double>(v.QuadPart) / 10000.0;
}

}  // namespace

// Wine's ntdll.dll exports this function and the Windows one does not. The handle is not owned, so
// it must not be freed.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

DWORD GuardAllocations(HANDLE process) {
  DWORD count = 0;
  const void* lastBase = nullptr;
  MEMORY_BASIC_INFORMATION region = {};
  for (const char* at = nullptr; VirtualQueryEx(process, at, &region, sizeof(region)) == sizeof(region);) {
    if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) != 0 && region.AllocationBase != lastBase) {
      ++count;
      lastBase = region.AllocationBase;
    }
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return count;
}

// Takes one reading of a process; handle and pid must belong to the same one. CPU time and handle
// count are read in two ways and kept in separate fields. A failed per-process call throws, while
// a failed system list just leaves its fields as they were.
ProcessLook LookAt(HANDLE process, DWORD pid) {
  ProcessLook look;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) Fail("GetProcessTimes", GetLastError());
  // Time in the kernel and in user mode together, summed over all threads, so it can grow faster
  // than the clock on several processors.
  look.cpuMsGetProcessTimes = Ms(kernel) + Ms(user);

  if (!GetProcessHandleCount(process, &look.handlesGetProcessHandleCount)) {
    Fail("GetProcessHandleCount", GetLastError());
  }

  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof(memory);
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory))) {
    Fail("GetProcessMemoryInfo", GetLastError());
  }
  look.privateUsage = memory.PrivateUsage;
  look.pagefileUsage = memory.PagefileUsage;

  // UniqueFile and not UniqueHandle, because this call reports failure with INVALID_HANDLE_VALUE.
  UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) Fail("CreateToolhelp32Snapshot", GetLastError());
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  if (Thread32First(snapshot.get(), &entry)) {
    do {
      // A thread snapshot covers the whole system whatever pid it is given, so the owner has to be
      // compared here.
      if (entry.th32OwnerProcessID == pid) ++look.threads;
      entry.dwSize = sizeof(entry);
    } while (Thread32Next(snapshot.get(), &entry));
  }

  // The system's own process list: under Wine it carries the real CPU times and
  // handle counts that the per-process calls above leave empty.
  static const auto s_query =
      GetProcAddressAs<PFN_NT_QUERY_SYSTEM_INFORMATION>(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation");
  if (s_query != nullptr) {
    std::vector<BYTE> buffer(256 * 1024);
    ULONG needed = 0;
    LONG status = s_query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    // The list can grow between two calls, so the size just reported may already be too small:
    // 300000 bytes needed gives a buffer of 365536. After four more tries it gives up.
    for (int tries = 0; status == kStatusInfoLengthMismatch && tries < 4; ++tries) {
      buffer.resize(needed > buffer.size() ? needed + 65536 : buffer.size() * 2);
      status = s_query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    }
    if (status >= 0) {
      size_t offset = 0;
      for (;;) {
        // Checked before the copy, so that a head is not read past the end of the buffer.
        if (offset + sizeof(ProcessInfoHead) > buffer.size()) break;
        ProcessInfoHead head;
        memcpy(&head, buffer.data() + offset, sizeof(head));
        if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(head.UniqueProcessId)) == pid) {
          look.cpuMsSystemInfo = static_cast<double>(head.UserTime.QuadPart + head.KernelTime.QuadPart) / 10000.0;
          look.handlesSystemInfo = head.HandleCount;
          break;
        }
        // An offset of 0 marks the last entry. Otherwise it is the distance from this entry to the
        // next, not from the start of the buffer.
        if (head.NextEntryOffset == 0) break;
        offset += head.NextEntryOffset;
      }
    }
  }
  return look;
}

}  // namespace bench
