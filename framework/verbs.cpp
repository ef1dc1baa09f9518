// The console verbs: the command line's word to its row of kVerbs, the checks
// every verb makes first (the letter case, another program's service, this
// program under another name), each verb's step and the installation.
#include "verbs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ansi_text.h"
#include "console_text.h"
#include "crash_record_lookup.h"
#include "event_log.h"
#include "name_case_check.h"
#include "program_elsewhere.h"
#include "program_name.h"
#include "service_binary.h"
#include "service_config.h"
#include "service_control.h"
#include "service_name_length.h"
#include "service_status.h"
#include "status_change_wait.h"
#include "text_buffers.h"
#include "trace.h"
#include "trace_hold.h"
#include "unique_handles.h"
#include "verb_connection.h"
#include "verb_failure_line.h"
#include "verb_interrupt.h"
#include "verb_table.h"

namespace {

// "SYSTEM\CurrentControlSet\Services\EventLog\Application\" and the name.
constexpr size_t kRegKeyPathBytes = 256;
constexpr char kEventSourceKeyBase[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The executable's path as GetModuleFileNameW gives it.
constexpr DWORD kModulePathChars = MAX_PATH;
// The registered binary path: the longest module path, quoted.
constexpr size_t kBinaryPathChars = MAX_PATH + 2;
constexpr size_t kWideNameChars = 260;

// The exit code of a verb whose service runs another installation's program:
// "The executable program that this service is configured to run in does not
// implement the service."
constexpr DWORD kOtherProgramExitCode = ERROR_SERVICE_NOT_IN_EXE;

void PrintOtherProgramLine(const char* pszName, const RegisteredProgram& program) {
  wchar_t wszName[kServiceNameChars] = {};
  AnsiToWideCut(pszName, wszName, kServiceNameChars);
  const wchar_t* pwszPath = program.wszPath[0] != L'\0' ? program.wszPath : L"(unknown)";
  if (program.eBinary == ServiceBinary::kProgramGone) {
    PrintConsoleText(stderr,
                     L"Unable to use %s: its program %s no longer exists; remove the service with \"%s "
                     L"-uninstall\" (or sc delete \"%s\") first. (Error %lu)\n",
                     wszName, pwszPath, ProgramNameW(), wszName, static_cast<unsigned long>(kOtherProgramExitCode));
  } else {
    PrintConsoleText(stderr, L"Unable to use %s: it is the service of another program, %s. (Error %lu)\n", wszName,
                     pwszPath, static_cast<unsigned long>(kOtherProgramExitCode));
  }
}

// A verb that acts on a service whose program is gone says so first.
void PrintProgramGoneLine(const char* pszName, const RegisteredProgram& program) {
  wchar_t wszName[kServiceNameChars] = {};
  AnsiToWideCut(pszName, wszName, kServiceNameChars);
  PrintConsoleText(stderr, L"Warning: the program registered for %s, %s, no longer exists.\n", wszName,
                   program.wszPath);
}

// Whether dwError is the exit code of the service's last run, as the SCM
// keeps it, rather than an error of the verb's own calls. hService: the
// verb's own handle (query status), null when it has none.
bool IsLastRunExitCode(SC_HANDLE hService, DWORD dwError) {
  SERVICE_STATUS status = {};
  return hService != nullptr && QueryServiceStatus(hService, &status) && status.dwCurrentState == SERVICE_STOPPED &&
         status.dwWin32ExitCode == dwError;
}

// One line on standard error for a -start or -stop that failed: the Windows
// error with its text (the service's account of it when the run ended so), the
// service's own code and its text for 1066, and the trace log where the run's
// records are.
// pwszCrash, when given, is the crash the run ended on, as its record has it.
// A 5 of the verb's own calls says to run it elevated; one the run ended with
// (a core that is a folder) does not.
void PrintVerbFailureLine(VerbHost& host, const char* pszAction, SC_HANDLE hService, const StepResult& failure,
                          const wchar_t* pwszCrash = nullptr) {
  const char* const pszName = host.VerbServiceName();
  const DWORD dwError = failure.dwWin32;
  wchar_t wszName[kServiceNameChars] = {};
  AnsiToWideCut(pszName, wszName, kServiceNameChars);
  wchar_t wszAction[16] = {};
  AnsiToWideCut(pszAction, wszAction, _countof(wszAction));
  wchar_t wszText[kMessageTextChars] = {};
  const bool bRunError = IsLastRunExitCode(hService, dwError);
  const bool bText = dwError != ERROR_SERVICE_SPECIFIC_ERROR && bRunError
                         ? LoadRunErrorTextW(dwError, wszText, kMessageTextChars, &host)
                         : LoadSystemMessageW(dwError, wszText, kMessageTextChars);
  if (!bText) {
    _snwprintf(wszText, kMessageTextChars - 1, L"Windows error %lu.", static_cast<unsigned long>(dwError));
  }
  wchar_t wszSpecific[kMessageTextChars + 64] = {};
  if (dwError == ERROR_SERVICE_SPECIFIC_ERROR) {
    wchar_t wszOwn[kMessageTextChars] = {};
    if (!LoadOwnMessageW(failure.dwSpecific, wszOwn, kMessageTextChars)) {
      _snwprintf(wszOwn, kMessageTextChars - 1, L"no text for it.");
    }
    _snwprintf(wszSpecific, _countof(wszSpecific) - 1, L" Service-specific code %lu: %s",
               static_cast<unsigned long>(failure.dwSpecific), wszOwn);
  }
  if (pwszCrash != nullptr && pwszCrash[0] != L'\0') {
    _snwprintf(wszSpecific, _countof(wszSpecific) - 1, L" The service's process crashed: unhandled exception %s.",
               pwszCrash);
  }
  wchar_t wszLog[MAX_PATH + 8] = {};
  if (!FindOpenLogFileW(wszLog, _countof(wszLog))) wcscpy(wszLog, L"unknown");
  PrintConsoleText(stderr, L"Unable to %s %s. (Error %lu: %s)%s Trace log: %s%s\n", wszAction, wszName,
                   static_cast<unsigned long>(dwError), wszText, wszSpecific, wszLog,
                   bRunError ? L"" : ElevationHint(dwError));
}

// What the checks before a verb found out, and the verb's one connection.
struct VerbContext {
  VerbConnection& connection;
  const RegisteredProgram& program;
};

// The event-log source's key path of the service pszName; false when it does
// not fit (a cut path would name another source's key).
bool EventSourceKey(const char* pszName, char (&szKey)[kRegKeyPathBytes]) {
  return FormatInto(szKey, "%s%s", kEventSourceKeyBase, pszName);
}

// True when the service's event-log source is registered with its message file.
bool HasEventSource(const char* pszName) {
  char szKey[kRegKeyPathBytes] = {};
  if (!EventSourceKey(pszName, szKey)) return false;
  UniqueHKey hKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, hKey.put()) != ERROR_SUCCESS) return false;
  return RegQueryValueExW(hKey.get(), L"EventMessageFile", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// True when the SCM refuses a change of nothing because the service is marked
// for deletion: -install asks for change config anyway, and an SCM may tell
// this to a write only.
bool RefusesChangeAsMarked(SC_HANDLE hService) {
  if (hService == nullptr) return false;
  return !ChangeServiceConfigA(hService, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr) &&
         GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

// The steps of each verb. Each gives the verb's outcome, which becomes the
// process's exit code: 0 when the service ends in the state the verb asks for.

StepResult RunInstallVerb(VerbHost& host, const VerbContext& context) {
  const char* pszName = host.VerbServiceName();
  char szMessage[kMessageBufferBytes] = {};
  if (!IsServiceInstalled(context.connection).Failed()) {
    if (RefusesChangeAsMarked(context.connection.hService.get())) {
      // Removed while it still runs: it is not installed, nor can it be yet.
      FormatInto(szMessage, "Unable to install %s: it is marked for deletion. (Error %lu)", pszName,
                 static_cast<unsigned long>(ERROR_SERVICE_MARKED_FOR_DELETE));
      PrintVerbFailureTail(szMessage, ERROR_SERVICE_MARKED_FOR_DELETE);
      TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service is marked for deletion");
      return StepFailure(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (!HasEventSource(pszName)) {
      // An earlier -install created the service but not its event-log source:
      // this one completes it.
      TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service installed without its event source: completing");
      const StepResult completed = CompleteServiceInstall(host, context.connection);
      if (completed.Failed()) {
        FormatInto(szMessage, "Unable to install %s. (Error %d)", pszName, static_cast<int>(completed.dwWin32));
        PrintVerbFailureTail(szMessage, completed.dwWin32);
        TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Unable to install service");
        return completed;
      }
      TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service installed successfully");
      printf("%s is Installed Successfully\n", pszName);
      return kStepSucceeded;
    }
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service is Already installed");
    printf("%s is already installed\n", pszName);
    return kStepSucceeded;
  }
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service Not found hence installing service.....");
  const StepResult installed = InstallService(host, context.connection);
  if (!installed.Failed()) {
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service installed successfully");
    printf("%s is Installed Successfully\n", pszName);
    return kStepSucceeded;
  }
  if (installed.dwWin32 == ERROR_SERVICE_EXISTS) {
    // Another -install created it in the meantime: installed is what was asked.
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service is Already installed");
    printf("%s is already installed\n", pszName);
    return kStepSucceeded;
  }
  if (installed.dwWin32 == ERROR_SERVICE_MARKED_FOR_DELETE) {
    FormatInto(szMessage, "Unable to install %s: it is marked for deletion. (Error %lu)", pszName,
               static_cast<unsigned long>(installed.dwWin32));
    PrintVerbFailureTail(szMessage, installed.dwWin32);
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service is marked for deletion");
    return installed;
  }
  FormatInto(szMessage, "Unable to install %s. (Error %d)", pszName, static_cast<int>(installed.dwWin32));
  PrintVerbFailureTail(szMessage, installed.dwWin32);
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Unable to install service");
  return installed;
}

StepResult RunUninstallVerb(VerbHost& host, const VerbContext& context) {
  const char* pszName = host.VerbServiceName();
  const StepResult installed = IsServiceInstalled(context.connection);
  if (installed.Failed()) {
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Service Not Found :: Unable to uninstall the service bcoz");
    if (installed.dwWin32 == ERROR_SERVICE_DOES_NOT_EXIST) {
      // Not installed is the state asked for.
      printf("%s is not installed\n", pszName);
      return kStepSucceeded;
    }
    // An SCM that could not answer (a connection refused) is no answer.
    char szMessage[kMessageBufferBytes] = {};
    FormatInto(szMessage, "Could not remove %s. Error %d", pszName, static_cast<int>(installed.dwWin32));
    PrintVerbFailureTail(szMessage, installed.dwWin32);
    return installed;
  }
  const StepResult removed = UninstallService(context.connection);
  // An earlier -uninstall marked it, and it still runs: its removal is under way.
  const bool bMarkedBefore = removed.dwWin32 == ERROR_SERVICE_MARKED_FOR_DELETE;
  if (removed.Failed() && !bMarkedBefore) {
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Uninstall Failed");
    char szMessage[kMessageBufferBytes] = {};
    FormatInto(szMessage, "Could not remove %s. Error %d", pszName, static_cast<int>(removed.dwWin32));
    PrintVerbFailureTail(szMessage, removed.dwWin32);
    return removed.dwWin32 == ERROR_SERVICE_DOES_NOT_EXIST ? kStepSucceeded : removed;
  }
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs",
             bMarkedBefore ? "Service is marked for deletion" : "Uninstall Success");
  // A service that still runs is only marked: it goes once it stops. One that
  // is stopped goes as this verb's handle closes.
  SERVICE_STATUS status = {};
  const bool bStillThere = bMarkedBefore || (QueryServiceStatus(context.connection.hService.get(), &status) &&
                                             status.dwCurrentState != SERVICE_STOPPED);
  if (bStillThere) printf("%s is marked for deletion: it is removed once it has stopped\n", pszName);
  return kStepSucceeded;
}

StepResult RunStartVerb(VerbHost& host, const VerbContext& context) {
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Before calling StartServiceByName");
  const VerbConnection& c = context.connection;
  // A run that crashes writes its record to the log from here on.
  wchar_t wszLog[MAX_PATH + 8] = {};
  const bool bLog = FindOpenLogFileW(wszLog, _countof(wszLog));
  const ULONGLONG ullLogFrom = bLog ? TraceLogSize(wszLog) : 0;
  StepResult result = StepFailure(c.dwServiceError);
  if (c.hService) {
    const VerbInterruptWatch interrupt(c.hService.get(), "start", host.VerbServiceName());
    result = StartOpenedService(c.hService.get());
  }
  wchar_t wszCrash[kMessageTextChars] = {};
  if (result.dwWin32 == ERROR_PROCESS_ABORTED && bLog) {
    (void)FindCrashRecordSince(wszLog, ullLogFrom, GetCurrentProcessId(), wszCrash, kMessageTextChars);
  }
  if (result.Failed()) PrintVerbFailureLine(host, "start", c.hService.get(), result, wszCrash);
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "After calling StartServiceByName");
  return result;
}

StepResult RunStopVerb(VerbHost& host, const VerbContext& context) {
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Before calling StopServiceByName");
  const VerbConnection& c = context.connection;
  StepResult result = StepFailure(c.dwServiceError);
  if (c.hService) {
    const VerbInterruptWatch interrupt(c.hService.get(), "stop", host.VerbServiceName());
    result = StopOpenedService(c.hService.get(), host.VerbServiceName());
  }
  if (result.Failed()) PrintVerbFailureLine(host, "stop", c.hService.get(), result);
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "After calling StopServiceByName");
  return result;
}

StepResult RunStatusVerb(VerbHost& host, const VerbContext& context) {
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Before calling PrintServiceStatus");
  char szEvent[kMessageBufferBytes] = {};
  const bool bEvent = host.VerbIsRunningEventName(szEvent, sizeof(szEvent));
  const VerbConnection& c = context.connection;
  StepResult result = PrintServiceStatus(stdout, host.VerbServiceName(), c.hService.get(), c.dwServiceError,
                                         context.program, bEvent ? szEvent : nullptr, &host);
  const ServiceBinary eBinary = context.program.eBinary;
  if (eBinary == ServiceBinary::kOtherProgram || eBinary == ServiceBinary::kProgramGone) {
    PrintOtherProgramLine(host.VerbServiceName(), context.program);
    result = StepFailure(kOtherProgramExitCode);
  }
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "After calling PrintServiceStatus");
  return result;
}

StepResult RunHelpVerb(VerbHost& host, const VerbContext& /*context*/) {
  PrintVerbUsage(host.VerbServiceName(), stdout);
  return kStepSucceeded;
}

StepResult RunVerbStep(VerbStep eStep, VerbHost& host, const VerbContext& context) {
  switch (eStep) {
    case VerbStep::kInstall:
      return RunInstallVerb(host, context);
    case VerbStep::kUninstall:
      return RunUninstallVerb(host, context);
    case VerbStep::kStart:
      return RunStartVerb(host, context);
    case VerbStep::kStop:
      return RunStopVerb(host, context);
    case VerbStep::kStatus:
      return RunStatusVerb(host, context);
    case VerbStep::kHelp:
      return RunHelpVerb(host, context);
  }
  return StepFailure(ERROR_INVALID_FUNCTION);
}

// Whether the verb's SCM handles are left to the process's end, which closes
// them: the SCM lets go of a client's handles as its connection ends, and the
// process ends after the verb. Closing them here would cost a round trip
// each, and under Wine a second connection whenever a notification's call
// still holds the first. Not while a notification is still asked for (see
// HaveAllNotificationsCome); -install and -uninstall close theirs: a stopped
// service that -uninstall removed goes as its last handle closes, before the
// verb ends.
bool LeavesHandlesToProcessEnd(VerbStep eStep) {
  const bool bVerb = eStep == VerbStep::kStart || eStep == VerbStep::kStop || eStep == VerbStep::kStatus;
  return bVerb && HaveAllNotificationsCome();
}

// -status answers with these codes when it has read the state; any other is a
// failure, whose records are written.
bool IsStatusAnswer(DWORD dwExitCode) {
  return dwExitCode == ERROR_SUCCESS || dwExitCode == ERROR_SERVICE_NOT_ACTIVE ||
         dwExitCode == ERROR_SERVICE_DOES_NOT_EXIST;
}

// The words' column of the usage: the text starts here, or two spaces after
// words that reach past it.
constexpr size_t kUsageWordsColumn = 12;
constexpr size_t kUsageWordsGap = 2;

}  // namespace

void HoldTraceRecordsForVerb(int argc, char** argv) {
  const Verb* pVerb = argc > 1 ? FindVerb(argv[1]) : nullptr;
  if (pVerb != nullptr && pVerb->bTracesOnlyOnFailure) HoldTraceRecords();
}

int RunCommandLineVerb(VerbHost& host, int argc, char** argv, DWORD* pdwExitCode) {
  const char* const pszName = host.VerbServiceName();
  TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Entry");
  if (pdwExitCode != nullptr) *pdwExitCode = ERROR_SUCCESS;

  if (argc <= 1) {
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "No Arguments hence returning");
    return 0;
  }
  const Verb* pVerb = FindVerb(argv[1] != nullptr ? argv[1] : "");
  if (pVerb == nullptr) {
    TRACE_TEXT(LOG_TRACE, "CNTService::ParseStandardArgs", "Exit");
    return 0;
  }

  // One connection for the whole verb, with the rights of its row.
  VerbConnection connection = {};
  RegisteredProgram program = {};
  program.eBinary = ServiceBinary::kNotRead;
  if (pVerb->eRights != VerbRights::kNone) OpenVerbConnection(pszName, pVerb->access, &connection);
  const VerbContext context = {connection, program};

  StepResult result = kStepSucceeded;
  // The SCM would take another installation's service for this one: no verb
  // may report on it, start, stop or remove it.
  char szRegistered[kScmServiceNameBytes] = {};
  // Read first, whatever the check finds: its display name spares the check a
  // question to the SCM.
  if (connection.hService) (void)ReadRegisteredProgram(connection.hService.get(), &program);
  if (pVerb->eRights != VerbRights::kNone &&
      IsNameTakenInAnotherCase(connection.hSCM.get(), pszName, program.wszDisplayName, szRegistered,
                               sizeof(szRegistered))) {
    result = StepFailure(ERROR_DUPLICATE_SERVICE_NAME);
    TRACE_TEXT(LOG_ERROR, "CNTService::ParseStandardArgs", "Service name taken in another letter case");
    fprintf(stderr,
            "Unable to use %s: the service %s differs from it only in letter case, and the Service Control "
            "Manager takes the two for one. (Error %lu)\n",
            pszName, szRegistered, static_cast<unsigned long>(result.dwWin32));
    fflush(stderr);
  } else {
    // Another installation's service under the same name is not this one's:
    // -status shows it, and no verb changes it.
    const bool bGone = program.eBinary == ServiceBinary::kProgramGone;
    const bool bOther = program.eBinary == ServiceBinary::kOtherProgram;
    if (pVerb->eRights == VerbRights::kChanges && (bOther || (bGone && !pVerb->bActsWhenProgramGone))) {
      TRACE_TEXT(LOG_ERROR, "CNTService::ParseStandardArgs", "Service registered for another program");
      PrintOtherProgramLine(pszName, program);
      result = StepFailure(kOtherProgramExitCode);
    } else {
      if (bGone && pVerb->eRights == VerbRights::kChanges) {
        TRACE_TEXT(LOG_ERROR, "CNTService::ParseStandardArgs", "Service registered for a program that is gone");
        PrintProgramGoneLine(pszName, program);
      }
      // This name not installed: is this program installed under another
      // (an upgrade in place)? Only here does a verb enumerate the services.
      char szElsewhere[kElsewhereNameBytes] = {};
      const bool bElsewhere =
          pVerb->eRights != VerbRights::kNone && !connection.hService &&
          connection.dwServiceError == ERROR_SERVICE_DOES_NOT_EXIST &&
          FindThisProgramElsewhere(connection.hSCM.get(), pszName, szElsewhere, sizeof(szElsewhere));
      char szLead[kMessageBufferBytes] = {};
      if (bElsewhere && pVerb->eStep == VerbStep::kInstall) {
        TRACE_TEXT(LOG_ERROR, "CNTService::ParseStandardArgs", "This program is installed under another service name");
        result = StepFailure(ERROR_SERVICE_EXISTS);
        FormatInto(szLead, "Unable to install %s", pszName);
        PrintThisProgramElsewhereLine(szLead, szElsewhere, result.dwWin32);
      } else {
        result = RunVerbStep(pVerb->eStep, host, context);
        fflush(stdout);
        if (bElsewhere) {
          TRACE_TEXT(LOG_ERROR, "CNTService::ParseStandardArgs",
                     "This program is installed under another service name");
          FormatInto(szLead, "%s is not installed", pszName);
          PrintThisProgramElsewhereLine(szLead, szElsewhere, ERROR_SUCCESS);
        }
      }
    }
  }
  if (pVerb->eStep == VerbStep::kInstall && result.dwWin32 == ERROR_SUCCESS) host.VerbInstalled();
  if (pVerb->bTracesOnlyOnFailure) {
    if (IsStatusAnswer(result.dwWin32)) {
      DropHeldTraceRecords();
    } else {
      WriteHeldTraceRecords();
    }
  }
  if (LeavesHandlesToProcessEnd(pVerb->eStep)) {
    (void)connection.hService.release();
    (void)connection.hSCM.release();
  }
  // The one place a verb's outcome becomes the exit code.
  if (pdwExitCode != nullptr) *pdwExitCode = result.dwWin32;
  return 1;
}

void PrintVerbUsage(const char* pszServiceName, FILE* pStream) {
  fprintf(pStream, "Usage: %s <verb>   (verbs in any letter case)\n", ProgramNameA());
  for (const Verb& verb : kVerbs) {
    char szWords[kUsageWordsColumn * 2] = {};
    for (const char* pszWord : verb.apszWords) {
      if (pszWord == nullptr) continue;
      if (!AppendTextWhole(szWords, szWords[0] != '\0' ? ", " : "") || !AppendTextWhole(szWords, pszWord)) break;
    }
    const size_t cchWords = strlen(szWords);
    const size_t cchGap = cchWords + kUsageWordsGap < kUsageWordsColumn ? kUsageWordsColumn - cchWords : kUsageWordsGap;
    fprintf(pStream, "  %s%*s", szWords, static_cast<int>(cchGap), "");
    const char* pszNameMark = strstr(verb.pszUsage, kUsageNameMark);
    if (pszNameMark == nullptr) {
      fputs(verb.pszUsage, pStream);
    } else {
      fwrite(verb.pszUsage, 1, static_cast<size_t>(pszNameMark - verb.pszUsage), pStream);
      fputs(pszServiceName, pStream);
      fputs(pszNameMark + strlen(kUsageNameMark), pStream);
    }
    fputs("\n", pStream);
  }
  fprintf(pStream, "Without a verb the program is the service itself, started by the Service Control Manager.\n");
  fflush(pStream);
}

namespace {
// What an installation writes beside the service (defined below).
StepResult ModulePath(wchar_t (&wszFilePath)[MAX_PATH]);
StepResult WriteEventSourceKey(const char* pszName, const wchar_t* pwszFilePath);
// Its event-log source and its settings (a refused setting is reported on its
// own, never a failure).
StepResult AddSourceAndSettings(VerbHost& host, const VerbConnection& connection, const wchar_t* pwszFilePath);

// A step without the verb's SCM connection: its failure, traced under pszFunction.
StepResult NoScmFailure(const VerbConnection& connection, const char* pszFunction) {
  char szMessage[kMessageBufferBytes] = {};
  const StepResult failure = StepFailure(connection.dwScmError);
  FormatInto(szMessage, "Unable to open service Manager: %u", static_cast<unsigned>(failure.dwWin32));
  TRACE_TEXT(LOG_TRACE, pszFunction, szMessage);
  return failure;
}
}  // namespace

StepResult IsServiceInstalled(const VerbConnection& connection) {
  TRACE_TEXT(LOG_TRACE, "CNTService::IsInstalled", "Entry");
  char szMessage[kMessageBufferBytes] = {};
  StepResult result = kStepSucceeded;
  if (!connection.hSCM) {
    result = NoScmFailure(connection, "CNTService::IsInstalled");
  } else if (!connection.hService) {
    result = StepFailure(connection.dwServiceError);
    FormatInto(szMessage, "Unable to open service : %u", static_cast<unsigned>(result.dwWin32));
    TRACE_TEXT(LOG_TRACE, "CNTService::IsInstalled", szMessage);
  }
  TRACE_TEXT(LOG_TRACE, "CNTService::IsInstalled", "Exit");
  return result;
}

StepResult InstallService(VerbHost& host, VerbConnection& connection) {
  TRACE_TEXT(LOG_TRACE, "CNTService::Install", "Entry");
  char szMessage[kMessageBufferBytes] = {};

  if (!connection.hSCM) return NoScmFailure(connection, "CNTService::Install");

  wchar_t wszFilePath[kModulePathChars] = {};
  const StepResult module = ModulePath(wszFilePath);
  if (module.Failed()) return module;

  // The SCM keeps the binary path as an expandable string and would expand a
  // "%...%" in it at every start: such a path registers a service that runs
  // another program or none.
  if (wcschr(wszFilePath, L'%') != nullptr) {
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", "The program's path holds %, which the SCM would expand");
    fprintf(stderr,
            "The program's path holds \"%%\", which the Service Control Manager would expand: "
            "install it from a folder without \"%%\" in its path.\n");
    fflush(stderr);
    return StepFailure(ERROR_BAD_PATHNAME);
  }

  wchar_t wszBinaryPath[kBinaryPathChars] = {};
  if (wcschr(wszFilePath, L' ') != nullptr) {
    _snwprintf(wszBinaryPath, kBinaryPathChars - 1, L"\"%s\"", wszFilePath);
  } else {
    wcsncpy(wszBinaryPath, wszFilePath, kBinaryPathChars - 1);
  }

  wchar_t wszName[kWideNameChars] = {};
  // A service name always fits: it is ASCII and shorter than kServiceNameChars.
  (void)AnsiToWide(host.VerbServiceName(), wszName, static_cast<int>(kWideNameChars));

  // The handle the settings are applied through, with the verb's rights.
  connection.hService.reset(CreateServiceW(connection.hSCM.get(), wszName, wszName, connection.dwServiceAccess,
                                           SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, wszBinaryPath, nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
  if (!connection.hService) {
    const StepResult failure = LastErrorFailure();
    connection.dwServiceError = failure.dwWin32;
    FormatInto(szMessage, "CreateService Failed %u", static_cast<unsigned>(failure.dwWin32));
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", szMessage);
    return failure;
  }
  connection.dwServiceError = ERROR_SUCCESS;

  const StepResult added = AddSourceAndSettings(host, connection, wszFilePath);
  if (added.Failed()) return added;
  TRACE_TEXT(LOG_TRACE, "CNTService::Install", "Exit");
  return kStepSucceeded;
}

namespace {
StepResult AddSourceAndSettings(VerbHost& host, const VerbConnection& connection, const wchar_t* pwszFilePath) {
  const StepResult source = WriteEventSourceKey(host.VerbServiceName(), pwszFilePath);
  if (source.Failed()) return source;
  wchar_t wszDescription[kServiceDescriptionChars] = {};
  host.VerbServiceDescription(wszDescription, kServiceDescriptionChars);
  (void)ApplyServiceSettings(connection.hService.get(), connection.dwServiceError, host.VerbServiceName(),
                             wszDescription);
  return kStepSucceeded;
}

}  // namespace

StepResult CompleteServiceInstall(VerbHost& host, const VerbConnection& connection) {
  TRACE_TEXT(LOG_TRACE, "CNTService::CompleteInstall", "Entry");
  wchar_t wszFilePath[kModulePathChars] = {};
  const StepResult module = ModulePath(wszFilePath);
  if (module.Failed()) return module;
  const StepResult added = AddSourceAndSettings(host, connection, wszFilePath);
  if (added.Failed()) return added;
  TRACE_TEXT(LOG_TRACE, "CNTService::CompleteInstall", "Exit");
  return kStepSucceeded;
}

namespace {
StepResult ModulePath(wchar_t (&wszFilePath)[MAX_PATH]) {
  char szMessage[kMessageBufferBytes] = {};
  const DWORD cchPath = GetModuleFileNameW(nullptr, wszFilePath, kModulePathChars);
  if (cchPath == 0 || cchPath >= kModulePathChars) {
    // A cut path would register a service that cannot start.
    const StepResult failure = StepFailure(cchPath == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    FormatInto(szMessage, "GetModuleFileName Failed %u", static_cast<unsigned>(failure.dwWin32));
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", szMessage);
    return failure;
  }
  return kStepSucceeded;
}

StepResult WriteEventSourceKey(const char* pszName, const wchar_t* pwszFilePath) {
  char szMessage[kMessageBufferBytes] = {};
  char szKey[kRegKeyPathBytes] = {};
  if (!EventSourceKey(pszName, szKey)) {
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", "Event-log source key path too long");
    return StepFailure(ERROR_FILENAME_EXCED_RANGE);
  }
  UniqueHKey hKey;
  // RegCreateKeyA gives its error as its result and need not set the last error.
  const LONG lResult = RegCreateKeyA(HKEY_LOCAL_MACHINE, szKey, hKey.put());
  if (lResult != ERROR_SUCCESS) {
    FormatInto(szMessage, "RegCreateKey Failed %u", static_cast<unsigned>(lResult));
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", szMessage);
    return StepFailure(static_cast<DWORD>(lResult));
  }

  // A value that cannot be written leaves the service installed; the trace says
  // which, since Event Viewer then shows the events without their texts. The
  // message file is a file name, loaded as it stands: never quoted.
  const DWORD cbFilePath = static_cast<DWORD>((wcslen(pwszFilePath) + 1) * sizeof(wchar_t));
  const LONG lMessageFile = RegSetValueExW(hKey.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                           reinterpret_cast<const BYTE*>(pwszFilePath), cbFilePath);
  if (lMessageFile != ERROR_SUCCESS) {
    FormatInto(szMessage, "RegSetValueEx Failed for EventMessageFile %u", static_cast<unsigned>(lMessageFile));
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", szMessage);
  }
  const DWORD dwTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const LONG lTypes = RegSetValueExA(hKey.get(), "TypesSupported", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&dwTypes), sizeof(dwTypes));
  if (lTypes != ERROR_SUCCESS) {
    FormatInto(szMessage, "RegSetValueEx Failed for TypesSupported %u", static_cast<unsigned>(lTypes));
    TRACE_TEXT(LOG_ERROR, "CNTService::Install", szMessage);
  }
  return kStepSucceeded;
}

}  // namespace

StepResult UninstallService(const VerbConnection& connection) {
  TRACE_TEXT(LOG_TRACE, "CNTService::Uninstall", "Entry");
  StepResult result = kStepSucceeded;
  if (!connection.hSCM) return NoScmFailure(connection, "CNTService::Uninstall");
  if (!connection.hService) {
    result = StepFailure(connection.dwServiceError);
  } else if (!DeleteService(connection.hService.get())) {
    result = LastErrorFailure();
  }
  TRACE_TEXT(LOG_TRACE, "CNTService::Uninstall", "Exit");
  return result;
}
