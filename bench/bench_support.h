#pragma once
// What the benchmark's figures share: a clock, summaries, the result table and
// its JSON lines, private installations, services and child processes.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "unique_handles.h"

namespace bench {

// A failed step. error is GetLastError() (or the call's own result) taken where
// the call failed; 0 when none applies.
struct Failure {
  std::string what;
  DWORD error = 0;
};
[[noreturn]] void Fail(const std::string& what, DWORD error = 0);

// Set by Ctrl-C/Ctrl-Break: every wait checks it, so that clean-up still runs.
extern std::atomic<bool> g_cancel;
void ThrowIfCancelled();
// Sleep that gives up early on a cancel.
void Pause(DWORD ms);

double NowMs();

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);
std::wstring Join(const std::wstring& a, const std::wstring& b);
std::wstring FolderOf(const std::wstring& path);

// ---- Summaries and the result table -----------------------------------------

struct Summary {
  size_t n = 0;
  double median = 0, p10 = 0, p90 = 0, min = 0, max = 0;
};
Summary Summarise(std::vector<double> samples);

enum class GoalKind { kNone, kAtMost, kBelow, kAtLeast, kEqual };

struct Row {
  std::string name;
  std::string unit;
  Summary s;
  GoalKind goal = GoalKind::kNone;
  double goalValue = 0;
  bool met = false;
  std::string note;
};

class Report {
 public:
  // The goal is judged on the median.
  Row& Add(const std::string& name, const std::string& unit, const std::vector<double>& samples,
           GoalKind goal = GoalKind::kNone, double goalValue = 0, const std::string& note = std::string());
  void Section(const std::string& title);
  void Note(const std::string& text);
  void Print() const;
  // One JSON object a row, appended in one write. False, with *error, on failure.
  bool AppendJsonLines(const std::wstring& path, const std::string& describe, bool quick, DWORD* error) const;
  size_t Missed() const;
  const std::vector<Row>& Rows() const { return m_rows; }

 private:
  struct Line {
    bool isRow = false;
    size_t row = 0;
    std::string text;  // section title or note
  };
  std::vector<Row> m_rows;
  std::vector<Line> m_lines;
};

std::string FormatNumber(double value);
// "<= 1.25" and the like; empty for a row without a goal.
std::string GoalText(const Row& row);

// ---- Files and installations ------------------------------------------------

bool FileExists(const std::wstring& path);
void MakeDirs(const std::wstring& path);
// Deletes the folder and everything in it; false when something stayed.
bool RemoveTree(const std::wstring& path);
void WriteWholeFile(const std::wstring& path, const std::string& bytes);
std::string ReadWholeFile(const std::wstring& path);

// A copy of the install directory whose orvosrvc.ini names its own version, so
// that its service and event names meet no other installation's. extraIni is
// appended to that file (whole sections, CRLF lines).
struct Installation {
  std::string version;
  std::wstring dir;
  std::wstring serviceName;  // as the host names it (ServiceNameOf)
  std::wstring Exe() const { return Join(dir, L"orvosrvc.exe"); }
  std::wstring ServiceName() const { return serviceName; }
};
// The host's name for the service of the installation in dir, from that
// installation's own naming library. Fails where the host would refuse to run.
std::wstring ServiceNameOf(const std::wstring& dir);
Installation MakeInstallation(const std::wstring& distDir, const std::wstring& workDir, const std::string& version,
                              const std::string& extraIni = std::string());

// ---- Child processes --------------------------------------------------------

struct ProcessRun {
  DWORD exitCode = 0;  // all 32 bits
  double wallMs = 0;   // CreateProcessW to the end of the wait
};
// Where a child's standard output and error go: NUL, or a pipe that this
// process reads to its end, as a script that reads a command's output does.
enum class Output { kNul, kPipe };
// Runs exe with one argument (may be empty) and waits for it; its standard
// input is NUL.
ProcessRun RunProcess(const std::wstring& exe, const std::wstring& arg, Output output = Output::kNul,
                      DWORD timeoutMs = 60000);

// ---- Services ---------------------------------------------------------------

class Scm {
 public:
  Scm();
  SC_HANDLE get() const { return m_scm.get(); }

  UniqueScHandle Open(const std::wstring& name, DWORD access = SERVICE_ALL_ACCESS) const;
  bool Exists(const std::wstring& name) const;
  SERVICE_STATUS_PROCESS Query(SC_HANDLE service) const;
  // StartServiceW, tried again while another start holds the database (1055).
  void Start(SC_HANDLE service, const std::wstring& name) const;
  // Waits (polling every pollMs) until the state is reached; fails on a time-out
  // or when the service stopped instead.
  SERVICE_STATUS_PROCESS WaitFor(SC_HANDLE service, const std::wstring& name, DWORD state, DWORD pollMs,
                                 DWORD timeoutMs = 30000) const;
  void Create(const std::wstring& name, const std::wstring& binaryPath) const;

  // Lets a start in progress end, stops (or kills) the service, deletes it and
  // waits until the SCM has forgotten it; its event-log source key goes too.
  // Harmless when nothing of it exists. False when it is still there.
  bool Remove(const std::wstring& name) const;
  // Names of every service whose name starts with one of the prefixes.
  std::vector<std::wstring> Find(const std::vector<std::wstring>& prefixes) const;

 private:
  UniqueScHandle m_scm;
};

// Removes every service added to it, also when the run failed half way:
// automatic-start services left behind would come back at every prefix boot.
class ServiceJanitor {
 public:
  explicit ServiceJanitor(const Scm& scm) : m_scm(scm) {}
  ~ServiceJanitor() { RemoveAll(); }
  ServiceJanitor(const ServiceJanitor&) = delete;
  ServiceJanitor& operator=(const ServiceJanitor&) = delete;
  void Add(const std::wstring& name) { m_names.push_back(name); }
  // False when one of them could not be removed.
  bool RemoveAll();

 private:
  const Scm& m_scm;
  std::vector<std::wstring> m_names;
};

// ---- Looking at another process ---------------------------------------------

bool RunningUnderWine();

struct ProcessLook {
  double cpuMsGetProcessTimes = 0;  // kernel + user, as GetProcessTimes gives them
  double cpuMsSystemInfo = 0;       // kernel + user, from NtQuerySystemInformation
  DWORD handlesGetProcessHandleCount = 0;
  DWORD handlesSystemInfo = 0;
  DWORD threads = 0;         // CreateToolhelp32Snapshot
  SIZE_T privateUsage = 0;   // PROCESS_MEMORY_COUNTERS_EX
  SIZE_T pagefileUsage = 0;  // the same counter on Windows
  // Allocations holding a guard page: thread stacks (Wine keeps two for each
  // thread, its user and its kernel stack, and those of an ended thread until
  // the next thread ends). Not counted by LookAt: see GuardAllocations.
  DWORD guardAllocations = 0;
};
// The allocations of process that hold a guard page (PROCESS_QUERY_INFORMATION).
// Under Wine each question about another process's memory runs in that process
// (an APC to one of its threads): its processor time moves.
DWORD GuardAllocations(HANDLE process);
ProcessLook LookAt(HANDLE process, DWORD pid);

}  // namespace bench
