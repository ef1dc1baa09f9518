// CNTService and the wait rules in-process, without the SCM.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "ansi_text.h"
#include "lock_guards.h"
#include "ntservc.h"
#include "service_config.h"
#include "service_control.h"
#include "service_status.h"
#include "test_support.h"
#include "text_buffers.h"
#include "trace.h"
#include "unique_handles.h"
#include "verb_connection.h"

const char* const g_pszTraceModule = "framework_unit_tests.exe";

namespace {

using orvotest::DebugLine;
using orvotest::DebugOutputListener;

// --- Construction -------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string name;
  std::string kept;
};

TEST(CNTServiceConstruct, KeepsAtMost63CharactersOfTheName) {
  const std::string s63(63, 'a');
  const NameCase cases[] = {
      {"empty", "", ""},
      {"short", "Agent Server_1.0", "Agent Server_1.0"},
      {"62", std::string(62, 'b'), std::string(62, 'b')},
      {"63 fits", s63, s63},
      {"64 is cut", s63 + "Z", s63},
      {"70 is cut", s63 + "0123456", s63},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    CNTService service(c.name.c_str());
    EXPECT_EQ(std::string(service.m_szName), c.kept);
    EXPECT_EQ(service.m_szName[sizeof(service.m_szName) - 1], '\0');
    EXPECT_EQ(CNTService::s_pInstance, &service);
  }
}

TEST(CNTServiceConstruct, StartsStoppedAcceptingStopAndShutdown) {
  CNTService service("Initial");
  EXPECT_EQ(service.m_hServiceStatus, nullptr);
  EXPECT_EQ(service.m_Status.dwServiceType, 0x10u);
  EXPECT_EQ(service.m_Status.dwCurrentState, 1u);
  // STOP | SHUTDOWN | PRESHUTDOWN.
  EXPECT_EQ(service.m_Status.dwControlsAccepted, 0x105u);
  EXPECT_EQ(service.m_Status.dwWin32ExitCode, 0u);
  EXPECT_EQ(service.m_Status.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(service.m_Status.dwCheckPoint, 0u);
  EXPECT_EQ(service.m_Status.dwWaitHint, 0u);
}

// --- The control handler's routing -------------------------------------------

// Records which overridable the handler reached, and the state at that moment.
class RecordingService : public CNTService {
 public:
  RecordingService() : CNTService("Routing") {}
  void OnStop() override { Note("OnStop"); }
  void OnPause() override { Note("OnPause"); }
  void OnContinue() override { Note("OnContinue"); }
  void OnInterrogate() override { Note("OnInterrogate"); }
  void OnShutdown() override { Note("OnShutdown"); }
  // 200 is a code this service does not know.
  BOOL OnUserControl(DWORD dwOpcode) override {
    Note("OnUserControl " + std::to_string(dwOpcode));
    return dwOpcode != 200 ? TRUE : FALSE;
  }
  void Note(const std::string& what) {
    calls.push_back(what);
    stateAtCall = m_Status.dwCurrentState;
  }
  std::vector<std::string> calls;
  DWORD stateAtCall = 0;
};

struct RoutingCase {
  DWORD code;
  const char* reached;  // "" when no overridable runs
  DWORD stateAfter;     // STOP moves to STOP_PENDING first; others leave RUNNING
};

TEST(CNTServiceHandler, RoutesEachControlCode) {
  const RoutingCase cases[] = {
      // The standard controls.
      {0, "", 4},
      {1, "OnStop", 3},
      {2, "OnPause", 4},
      {3, "OnContinue", 4},
      {4, "OnInterrogate", 4},
      // Both shutdown controls take the STOP path, so the core is cleaned up.
      {5, "OnStop", 3},
      {15, "OnStop", 3},
      // Reserved for the system: nothing.
      {6, "", 4},
      {14, "", 4},
      {16, "", 4},
      {127, "", 4},
      // The service's own range, both ends.
      {128, "OnUserControl 128", 4},
      {255, "OnUserControl 255", 4},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE("control " + std::to_string(c.code));
    RecordingService service;
    // With no status handle the reports fail harmlessly.
    service.m_Status.dwCurrentState = SERVICE_RUNNING;
    CNTService::Handler(c.code);
    const std::vector<std::string> expected =
        c.reached[0] ? std::vector<std::string>{c.reached} : std::vector<std::string>{};
    EXPECT_EQ(service.calls, expected);
    EXPECT_EQ(service.m_Status.dwCurrentState, c.stateAfter);
    if (c.reached[0]) {
      EXPECT_EQ(service.stateAtCall, c.stateAfter);
    }
  }
}

// --- Status reports never move back ------------------------------------------

// With its progress calls open. It has no status handle: the reports
// themselves fail harmlessly.
class StartedService : public CNTService {
 public:
  StartedService() : CNTService("Progress") {}
  using CNTService::BeginProgress;
  using CNTService::EndProgress;
  using CNTService::SetStopWaitHint;
};

TEST(CNTServiceStatus, AStateNeverMovesBack) {
  const struct {
    DWORD from;
    DWORD to;
    DWORD after;
  } cases[] = {
      // Forward, and the same state again.
      {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_START_PENDING},
      {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING},
      {SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOP_PENDING},
      {SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOP_PENDING},
      {SERVICE_STOP_PENDING, SERVICE_STOPPED, SERVICE_STOPPED},
      {SERVICE_STOPPED, SERVICE_STOPPED, SERVICE_STOPPED},
      // Back: a STOP taken while starting stays taken; STOPPED is final.
      {SERVICE_STOP_PENDING, SERVICE_START_PENDING, SERVICE_STOP_PENDING},
      {SERVICE_STOP_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING},
      {SERVICE_RUNNING, SERVICE_START_PENDING, SERVICE_RUNNING},
      {SERVICE_STOPPED, SERVICE_STOP_PENDING, SERVICE_STOPPED},
      {SERVICE_STOPPED, SERVICE_RUNNING, SERVICE_STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    StartedService service;
    service.m_Status.dwCurrentState = c.from;
    service.SetStatus(c.to);
    EXPECT_EQ(service.m_Status.dwCurrentState, c.after);
  }
}

TEST(CNTServiceStatus, CheckPointAndWaitHintOnlyWhilePending) {
  StartedService service;
  service.SetStopWaitHint(7000);
  service.m_Status.dwCurrentState = SERVICE_START_PENDING;
  service.m_Status.dwCheckPoint = 4;
  service.m_Status.dwWaitHint = 3000;
  // Into STOP_PENDING: the checkpoint goes on from where it was, with the stop's hint.
  service.SetStatus(SERVICE_STOP_PENDING);
  EXPECT_EQ(service.m_Status.dwCheckPoint, 4u);
  EXPECT_EQ(service.m_Status.dwWaitHint, 7000u);
  service.SetStatus(SERVICE_STOPPED);
  EXPECT_EQ(service.m_Status.dwCheckPoint, 0u);
  EXPECT_EQ(service.m_Status.dwWaitHint, 0u);
}

TEST(CNTServiceStatus, ProgressAdvancesUpToItsBoundWhilePending) {
  StartedService service;
  service.m_Status.dwCurrentState = SERVICE_START_PENDING;
  // Ticks of 20 ms up to a bound of 1 s, then no more, however long it is left.
  // The bound leaves a loaded machine time for the first ticks.
  service.BeginProgress(SERVICE_START_PENDING, 5000, 20, 1000);
  EXPECT_EQ(service.m_Status.dwWaitHint, 5000u);
  EXPECT_TRUE(orvotest::PollUntil([&] { return service.m_Status.dwCheckPoint >= 3; }));
  Sleep(1300);
  const DWORD dwAtBound = service.m_Status.dwCheckPoint;
  EXPECT_GE(dwAtBound, 3u);
  EXPECT_LE(dwAtBound, 50u);
  Sleep(200);
  EXPECT_EQ(service.m_Status.dwCheckPoint, dwAtBound);
  service.EndProgress();

  // A state that is no longer pending ends the ticks.
  service.BeginProgress(SERVICE_START_PENDING, 5000, 10, 10000);
  Sleep(100);
  service.SetStatus(SERVICE_RUNNING);
  Sleep(100);
  EXPECT_EQ(service.m_Status.dwCheckPoint, 0u);
  service.EndProgress();

  // Into a new pending state it reports that state.
  service.BeginProgress(SERVICE_STOP_PENDING, 2000, 20, 70);
  EXPECT_EQ(service.m_Status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_TRUE(orvotest::PollUntil([&] { return service.m_Status.dwCheckPoint >= 1; }));
  Sleep(300);
  EXPECT_LE(service.m_Status.dwCheckPoint, 3u);
  service.EndProgress();
}

// A pending phase that outlives its bound is handed to OnProgressBound, once,
// on the checkpoint thread; a phase ended in time never is. One checkpoint
// thread serves every phase.
class BoundedService : public CNTService {
 public:
  BoundedService() : CNTService("Bounded") {}
  using CNTService::BeginProgress;
  using CNTService::EndProgress;
  void OnProgressBound(DWORD dwState) override {
    m_dwBoundState = dwState;
    m_dwBoundThread = GetCurrentThreadId();
    m_ullBoundAt = GetTickCount64();
    if (m_dwBoundWorkMs != 0) Sleep(m_dwBoundWorkMs);
    InterlockedIncrement(&m_lBounds);
  }
  volatile LONG m_lBounds = 0;
  DWORD m_dwBoundState = 0;
  DWORD m_dwBoundThread = 0;
  ULONGLONG m_ullBoundAt = 0;
  DWORD m_dwBoundWorkMs = 0;
};

TEST(CNTServiceStatus, PhaseBeyondItsBoundIsHandedOverOnce) {
  BoundedService service;
  service.m_Status.dwCurrentState = SERVICE_START_PENDING;
  // Ended in time: no hand-over. The bound is far beyond the work, so that a
  // loaded machine's late wake-up still ends the work first.
  const ULONGLONG ullBegin = GetTickCount64();
  service.BeginProgress(SERVICE_START_PENDING, 5000, 10, 2000);
  Sleep(50);
  service.EndProgress();
  const ULONGLONG ullEnded = GetTickCount64() - ullBegin;
  Sleep(2400);
  ASSERT_LT(ullEnded, 2000u) << "the work did not end before its bound: nothing to judge";
  EXPECT_EQ(service.m_lBounds, 0);

  service.BeginProgress(SERVICE_STOP_PENDING, 5000, 10, 35);
  EXPECT_TRUE(orvotest::PollUntil([&] { return service.m_lBounds != 0; }));
  Sleep(200);
  EXPECT_EQ(service.m_lBounds, 1);
  EXPECT_EQ(service.m_dwBoundState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_NE(service.m_dwBoundThread, GetCurrentThreadId());
}

// The bound fires when it is reached, not at the next tick after it.
TEST(CNTServiceStatus, BoundFiresAtTheBoundNotATickLate) {
  BoundedService service;
  service.m_Status.dwCurrentState = SERVICE_START_PENDING;
  const ULONGLONG ullBegin = GetTickCount64();
  // The tick after the bound (at 4000 ms) is 1.5 s later: a loaded machine's
  // late wake-up is no tick late.
  service.BeginProgress(SERVICE_START_PENDING, 5000, 2000, 2500);
  ASSERT_TRUE(orvotest::PollUntil([&] { return service.m_lBounds != 0; }, 10000));
  const ULONGLONG ullAfter = service.m_ullBoundAt - ullBegin;
  EXPECT_GE(ullAfter, 2450u);
  EXPECT_LT(ullAfter, 3800u) << "the tick after the bound is at 4000 ms";
  EXPECT_EQ(service.m_Status.dwCheckPoint, 1u);
}

// A bound learnt while the phase runs counts from the phase's start: a shorter
// one fires at once when it has passed, and none is taken once the phase is over.
class RebindableService : public BoundedService {
 public:
  using CNTService::SetProgressBound;
};

TEST(CNTServiceStatus, ABoundSetDuringThePhaseCountsFromItsStart) {
  RebindableService service;
  service.m_Status.dwCurrentState = SERVICE_STOP_PENDING;
  const ULONGLONG ullBegin = GetTickCount64();
  service.BeginProgress(SERVICE_STOP_PENDING, 5000, 1000, 60000);
  Sleep(300);
  EXPECT_FALSE(service.SetProgressBound(SERVICE_START_PENDING, 200)) << "another phase's state";
  EXPECT_EQ(service.m_lBounds, 0);
  ASSERT_TRUE(service.SetProgressBound(SERVICE_STOP_PENDING, 200));
  ASSERT_TRUE(orvotest::PollUntil([&] { return service.m_lBounds != 0; }, 10000));
  EXPECT_GE(service.m_ullBoundAt - ullBegin, 300u);
  EXPECT_LT(service.m_ullBoundAt - ullBegin, 5000u) << "the first bound held";
  EXPECT_FALSE(service.SetProgressBound(SERVICE_STOP_PENDING, 100000)) << "its bound has fired";
  service.EndProgress();

  service.BeginProgress(SERVICE_STOP_PENDING, 5000, 1000, 60000);
  service.EndProgress();
  EXPECT_FALSE(service.SetProgressBound(SERVICE_STOP_PENDING, 10)) << "the phase is over";
  Sleep(200);
  EXPECT_EQ(service.m_lBounds, 1);
}

// Work that ends right at its bound: either the work or the bound ends the
// phase, never both; EndProgress waits for a bound that came first.
TEST(CNTServiceStatus, WorkEndingAtTheBoundWaitsForTheBoundsHandler) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    BoundedService service;
    service.m_dwBoundWorkMs = 150;
    service.m_Status.dwCurrentState = SERVICE_STOP_PENDING;
    service.BeginProgress(SERVICE_STOP_PENDING, 5000, 1000, 60);
    Sleep(60);
    service.EndProgress();
    // Its handler has either not run at all or run to its end.
    const LONG lAtEnd = service.m_lBounds;
    Sleep(300);
    EXPECT_EQ(service.m_lBounds, lAtEnd);
  }
}

// What the extended handler tells the dispatcher, after the same routing.
TEST(CNTServiceHandler, ExtendedHandlerRoutesAndAnswers) {
  const struct {
    DWORD code;
    const char* reached;
    DWORD answer;
  } cases[] = {
      {SERVICE_CONTROL_STOP, "OnStop", NO_ERROR},
      {SERVICE_CONTROL_SHUTDOWN, "OnStop", NO_ERROR},
      {SERVICE_CONTROL_PRESHUTDOWN, "OnStop", NO_ERROR},
      {SERVICE_CONTROL_INTERROGATE, "OnInterrogate", NO_ERROR},
      {128, "OnUserControl 128", NO_ERROR},
      {255, "OnUserControl 255", NO_ERROR},
      // A user code the service refuses is not taken.
      {200, "OnUserControl 200", ERROR_CALL_NOT_IMPLEMENTED},
      {0, "", ERROR_CALL_NOT_IMPLEMENTED},
      {6, "", ERROR_CALL_NOT_IMPLEMENTED},
      {127, "", ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("control " + std::to_string(c.code));
    RecordingService service;
    service.m_Status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_EQ(CNTService::HandlerEx(c.code, 0, nullptr, nullptr), c.answer);
    const std::vector<std::string> expected =
        c.reached[0] ? std::vector<std::string>{c.reached} : std::vector<std::string>{};
    EXPECT_EQ(service.calls, expected);
  }
}

// Outside a dispatcher the handler cannot be registered: nothing can be
// reported, and the exit code that the process ends with says the run failed.
TEST(CNTServiceMain, AHandlerNotRegisteredLeavesAFailedExitCode) {
  RecordingService service;
  CNTService::ServiceMain(0, nullptr);
  EXPECT_EQ(service.m_hServiceStatus, nullptr);
  EXPECT_NE(service.m_Status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(service.calls.empty());
}

// --- The settings -install makes ----------------------------------------------

TEST(ServiceSettings, RecoveryShutdownAndDescriptionAsPassedToTheSCM) {
  ServiceSettings s;
  BuildServiceSettings(L"Hosts the agent server core, version 1.0.", &s);
  // Restart after 10 s, after 60 s, then nothing; reset after a day.
  ASSERT_EQ(s.failureActions.cActions, 3u);
  ASSERT_EQ(s.failureActions.lpsaActions, s.aActions);
  EXPECT_EQ(s.aActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(s.aActions[0].Delay, 10000u);
  EXPECT_EQ(s.aActions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(s.aActions[1].Delay, 60000u);
  EXPECT_EQ(s.aActions[2].Type, SC_ACTION_NONE);
  EXPECT_EQ(s.aActions[2].Delay, 0u);
  EXPECT_EQ(s.failureActions.dwResetPeriod, 86400u);
  EXPECT_EQ(s.failureActions.lpRebootMsg, nullptr);
  EXPECT_EQ(s.failureActions.lpCommand, nullptr);
  EXPECT_EQ(s.failureActionsFlag.fFailureActionsOnNonCrashFailures, TRUE);
  EXPECT_EQ(s.preshutdownInfo.dwPreshutdownTimeout, 60000u);
  EXPECT_EQ(std::wstring(s.description.lpDescription), L"Hosts the agent server core, version 1.0.");

  // Applied in this order, each with its own record.
  const struct {
    const char* name;
    DWORD level;
    const void* info;
  } expected[] = {
      {"description", SERVICE_CONFIG_DESCRIPTION, &s.description},
      {"failure actions", SERVICE_CONFIG_FAILURE_ACTIONS, &s.failureActions},
      {"failure actions flag", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &s.failureActionsFlag},
      {"preshutdown timeout", SERVICE_CONFIG_PRESHUTDOWN_INFO, &s.preshutdownInfo},
  };
  ASSERT_EQ(s.cSettings, 4u);
  for (size_t i = 0; i < s.cSettings; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(s.aSettings[i].pszName, expected[i].name);
    EXPECT_EQ(s.aSettings[i].dwInfoLevel, expected[i].level);
    EXPECT_EQ(s.aSettings[i].pInfo, expected[i].info);
  }
}

TEST(ServiceSettings, DescriptionIsLeftOutWhenEmptyAndCutWhenLong) {
  const struct {
    const char* label;
    std::wstring given;
    size_t settings;
    std::wstring kept;
  } cases[] = {
      {"none", L"", 3, L""},
      {"fits", std::wstring(255, L'd'), 4, std::wstring(255, L'd')},
      {"cut", std::wstring(300, L'd'), 4, std::wstring(255, L'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceSettings s;
    BuildServiceSettings(c.given.c_str(), &s);
    EXPECT_EQ(s.cSettings, c.settings);
    EXPECT_EQ(std::wstring(s.wszDescription), c.kept);
    bool described = false;
    for (size_t i = 0; i < s.cSettings; ++i) described |= strcmp(s.aSettings[i].pszName, "description") == 0;
    EXPECT_EQ(described, c.settings == 4);
  }
}

// --- -status and -help ---------------------------------------------------------

// The log file the status names is the one this process's trace writes to.
TEST(ServiceStatus, FindsTheLogFileThisProcessWrites) {
  TRACE_TEXT(LOG_TRACE, "ServiceStatus", "a record, so that the log is open");
  char path[MAX_PATH * 2] = {};
  ASSERT_TRUE(FindOpenLogFile(path, sizeof(path)));
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe);
  dir.resize(dir.find_last_of(L'\\'));
  EXPECT_EQ(_stricmp(path, orvotest::ToUtf8(dir + L"\\logs\\orvosrvc.log").c_str()), 0) << path;
  // A second disk file open: it can no longer be told.
  UniqueFile other(CreateFileW((dir + L"\\other.tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  ASSERT_TRUE(other);
  EXPECT_FALSE(FindOpenLogFile(path, sizeof(path)));
  EXPECT_STREQ(path, "");
}

TEST(CNTServiceUsage, NamesEveryVerbOneLineEach) {
  CNTService service("Usage");
  wchar_t dir[MAX_PATH] = {};
  wchar_t file[MAX_PATH] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameW(dir, L"use", 0, file), 0u);
  FILE* stream = _wfopen(file, L"w+");
  ASSERT_NE(stream, nullptr);
  service.PrintUsage(stream);
  fclose(stream);
  const std::string usage = orvotest::ReadFileBytes(file);
  DeleteFileW(file);
  std::string lf;
  for (char ch : usage) {
    if (ch != '\r') lf += ch;
  }
  // The program as it was started, its folder and ".exe" left out.
  char szModule[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameA(nullptr, szModule, MAX_PATH), 0u);
  std::string program = szModule;
  program = program.substr(program.find_last_of("\\/") + 1);
  ASSERT_EQ(_stricmp(program.substr(program.size() - 4).c_str(), ".exe"), 0) << program;
  program.resize(program.size() - 4);
  // Every verb, one line each, as an operator reads them.
  EXPECT_EQ(lf,
            "Usage: " + program + " <verb>   (verbs in any letter case)\n"
            "  -install    register the service Usage, its recovery settings and its event-log source\n"
            "  -uninstall  remove the service\n"
            "  -start      start the service and wait until it runs\n"
            "  -stop       stop the service and wait until it has stopped\n"
            "  -status     show the service's state, exit codes, program, pending deletion, is-running event and\n"
            "              log file\n"
            "  -help, -?, /?  show this text\n"
            "Without a verb the program is the service itself, started by the Service Control Manager.\n");
}

// Words that are no verb leave the command line to the service; every
// spelling of -help is one, in any letter case.
TEST(CNTServiceVerbs, OnlyTheTablesWordsAreVerbs) {
  const struct {
    const char* word;
    int handled;
  } cases[] = {
      {"install", 0}, {"-bogus", 0}, {"-", 0}, {"", 0}, {"--help", 0}, {"-help", 1}, {"-HeLp", 1}, {"-?", 1}, {"/?", 1},
  };
  CNTService service("orvo unit verbs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    char szProgram[] = "orvosrvc";
    std::string word = c.word;
    char* argv[] = {szProgram, &word[0], nullptr};
    DWORD dwExitCode = 0xDEADBEEF;
    EXPECT_EQ(service.ParseStandardArgs(2, argv, &dwExitCode), c.handled);
    EXPECT_EQ(dwExitCode, 0u);
  }
}

// --- AnsiToWide -----------------------------------------------------------------

TEST(AnsiToWide, ConvertsWithTheNulOrGivesZero) {
  const struct {
    const char* source;
    int capacity;
    int written;  // with the NUL; 0 when it does not fit
    const wchar_t* result;
  } cases[] = {
      {"", 1, 1, L""},
      {"Agent Server_1.0", 64, 17, L"Agent Server_1.0"},
      {"abc", 4, 4, L"abc"},   // exact fit
      {"abc", 3, 0, nullptr},  // one short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    wchar_t buffer[64];
    wmemset(buffer, L'#', 64);
    EXPECT_EQ(AnsiToWide(c.source, buffer, c.capacity), c.written);
    if (c.result != nullptr) {
      EXPECT_STREQ(buffer, c.result);
    }
  }
}

// --- Bounded texts ---------------------------------------------------------------

TEST(BoundedText, WholeAppendRefusesWhatDoesNotFitAndLeavesTheText) {
  const struct {
    const char* label;
    const char* start;
    const char* added;
    bool fits;
    const char* after;
  } cases[] = {
      {"to empty", "", "-help", true, "-help"},
      {"after text", "-h", ", -?", true, "-h, -?"},
      {"exactly full", "abc", "defg", true, "abcdefg"},
      {"one too many", "abc", "defgh", false, "abc"},
      {"nothing", "abc", "", true, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char text[8] = {};
    ASSERT_TRUE(CopyTextWhole(text, c.start));
    EXPECT_EQ(AppendTextWhole(text, c.added), c.fits);
    EXPECT_STREQ(text, c.after);
  }
}

TEST(BoundedText, CutCopyCutsAndWholeCopyRefuses) {
  const struct {
    const char* source;
    size_t capacity;
    const char* cut;  // what CopyTextCut leaves
    bool whole;       // whether CopyTextWhole takes it
  } cases[] = {
      {"", 1, "", true},
      {"abc", 4, "abc", true},  // exact fit
      {"abc", 3, "ab", false},  // one short
      {"abc", 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " into " + std::to_string(c.capacity));
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    CopyTextCut(buffer, c.capacity, c.source);
    EXPECT_STREQ(buffer, c.cut);

    char target[8] = "zz";
    EXPECT_EQ(CopyTextWhole(target, c.capacity, c.source), c.whole);
    EXPECT_STREQ(target, c.whole ? c.source : "zz") << "a refused copy leaves the target unchanged";
  }
}

TEST(BoundedText, FormatIntoSaysWhenItCut) {
  const struct {
    const char* text;
    bool whole;
    const char* result;
  } cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},    // exactly the room there is
      {"abcd", false, "abc"},  // one too many
      {"abcdefgh", false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[4];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(FormatInto(buffer, "%s", c.text), c.whole);
    EXPECT_STREQ(buffer, c.result);
  }
}

// --- The mutex owner ------------------------------------------------------------

// Whether another thread can take the mutex now.
bool FreeForAnotherThread(HANDLE hMutex) {
  bool bTaken = false;
  std::thread other([&] {
    const DWORD dwWait = WaitForSingleObject(hMutex, 0);
    bTaken = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
    if (bTaken) ReleaseMutex(hMutex);
  });
  other.join();
  return bTaken;
}

TEST(MutexOwnership, ReleasesWhatItOwnsAndNothingElse) {
  UniqueHandle hMutex(CreateMutexW(nullptr, FALSE, nullptr));
  ASSERT_TRUE(hMutex);
  ASSERT_EQ(WaitForSingleObject(hMutex.get(), 0), WAIT_OBJECT_0);
  {
    MutexOwnership owned(hMutex.get());
    EXPECT_FALSE(FreeForAnotherThread(hMutex.get()));
  }
  EXPECT_TRUE(FreeForAnotherThread(hMutex.get()));
  // Owning nothing (a wait that failed) releases nothing.
  { MutexOwnership none(nullptr); }
  EXPECT_TRUE(FreeForAnotherThread(hMutex.get()));
}

// --- The verbs' steps ----------------------------------------------------------

// The verbs' steps give their error as their result, whatever the last error
// holds after their trace records.
TEST(CNTServiceSteps, AMissingServiceIsNotInstalledAndCannotBeRemoved) {
  CNTService service("orvo unit no such service");
  VerbConnection connection = {};
  OpenVerbConnection(service.m_szName, FindVerb("-uninstall")->access, &connection);
  const StepResult installed = service.IsInstalled(connection);
  EXPECT_TRUE(installed.Failed());
  EXPECT_EQ(installed.dwWin32, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(installed.dwSpecific, 0u);
  const StepResult removed = service.Uninstall(connection);
  EXPECT_TRUE(removed.Failed());
  EXPECT_EQ(removed.dwWin32, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(removed.dwSpecific, 0u);
}

// --- DebugMsg -------------------------------------------------------------------

TEST(CNTServiceDebugMsg, WritesOneBoundedLine) {
  DebugOutputListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(&error)) << error;

  const std::string tid = std::to_string(GetCurrentThreadId());
  const std::string longName(63, 'n');
  const std::string longText(3000, 'x');
  const struct {
    const char* label;
    std::string name;
    std::string text;
    std::string expected;  // the whole line
  } cases[] = {
      {"short", "DbgShort", "hello 5", "[DbgShort](" + tid + "): hello 5\n"},
      {"empty text", "DbgEmpty", "", "[DbgEmpty](" + tid + "): \n"},
      // 1024 bytes with the NUL: 1022 characters, then the newline.
      {"cut", "DbgCut", longText, ("[DbgCut](" + tid + "): " + longText).substr(0, 1022) + "\n"},
      {"cut, longest name", longName, longText,
       ("[" + longName + "](" + tid + "): " + longText).substr(0, 1022) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    listener.Clear();
    CNTService service(c.name.c_str());
    // The text goes in as an argument: a format must never come from outside.
    service.DebugMsg("%s", c.text.c_str());
    const std::string prefix = "[" + c.name + "](";
    DebugLine line;
    ASSERT_TRUE(listener.WaitFor(
        [&](const DebugLine& l) { return l.pid == GetCurrentProcessId() && l.text.rfind(prefix, 0) == 0; }, 30000,
        &line));
    EXPECT_EQ(line.text, c.expected);
    EXPECT_LE(line.text.size(), 1023u);
  }
}

}  // namespace
