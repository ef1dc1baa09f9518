#pragma once
// The console verbs, one row each: what parses the command line, prints the
// usage and -help, opens the SCM and the service for a verb, and what the
// rights table of docs/OPERATING.md and the rights test are read from.
#include <windows.h>

#include <string.h>

// What a verb may do to the service; the checks that the service is this
// program's follow from it.
enum class VerbRights {
  kNone,     // does not look at the service
  kReads,    // reports on it, also on another program's service under the name
  kChanges,  // installs, starts, stops or removes it: never another program's
};

enum class VerbStep { kInstall, kUninstall, kStart, kStop, kStatus, kHelp };

// The rights a verb asks for: its one SCM connection, and the service; and the
// use it makes of them (for the docs).
struct VerbAccess {
  DWORD dwScm;
  DWORD dwService;
  const char* pszUse;
};

struct Verb {
  // The word and its other spellings, any of them in any letter case.
  const char* apszWords[3];
  VerbStep eStep;
  VerbRights eRights;
  VerbAccess access;
  // Acts on a service whose registered program no longer exists (a folder
  // deleted without -uninstall), so that such a registration can go.
  bool bActsWhenProgramGone;
  // Monitoring runs it every few seconds: its trace records are written only
  // when it fails.
  bool bTracesOnlyOnFailure;
  // The usage line's text after the words; kUsageNameMark stands for the
  // service name. A line that goes on is indented under the text.
  const char* pszUsage;
};

constexpr char kUsageNameMark[] = "<name>";

// Every verb but -help connects with these: the letter-case check asks for the
// service's display name and key name, and enumerates only an SCM that does
// not answer those.
constexpr DWORD kVerbScmAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;

// Every verb, in the order the usage shows them.
constexpr Verb kVerbs[] = {
    {{"-install"},
     VerbStep::kInstall,
     VerbRights::kChanges,
     {kVerbScmAccess | SC_MANAGER_CREATE_SERVICE, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START,
      "creates the service; the program check reads its config; the pending-deletion check and the settings change "
      "it, and the restart actions need start"},
     false,
     false,
     "register the service <name>, its recovery settings and its event-log source"},
    {{"-uninstall"},
     VerbStep::kUninstall,
     VerbRights::kChanges,
     {kVerbScmAccess, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | DELETE,
      "the program check reads the config; after the delete, the status tells whether it still runs"},
     true,
     false,
     "remove the service"},
    {{"-start"},
     VerbStep::kStart,
     VerbRights::kChanges,
     {kVerbScmAccess, SERVICE_QUERY_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS,
      "the program check reads the config; the wait reads the status and its change notifications"},
     false,
     false,
     "start the service and wait until it runs"},
    {{"-stop"},
     VerbStep::kStop,
     VerbRights::kChanges,
     {kVerbScmAccess, SERVICE_QUERY_CONFIG | SERVICE_STOP | SERVICE_QUERY_STATUS,
      "the program check reads the config; the wait reads the status and its change notifications"},
     true,
     false,
     "stop the service and wait until it has stopped"},
    {{"-status"},
     VerbStep::kStatus,
     VerbRights::kReads,
     {kVerbScmAccess, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS,
      "reads the config and the status; a pending deletion is read from a notification, never from a write"},
     false,
     true,
     "show the service's state, exit codes, program, pending deletion, is-running event and\n"
     "              log file"},
    {{"-help", "-?", "/?"}, VerbStep::kHelp, VerbRights::kNone, {0, 0, "nothing"}, false, false, "show this text"},
};

// The verb argv[1] names, in any letter case; null when it names none.
[[nodiscard]] inline const Verb* FindVerb(const char* pszWord) {
  if (pszWord == nullptr) return nullptr;
  for (const Verb& verb : kVerbs) {
    for (const char* pszVerbWord : verb.apszWords) {
      if (pszVerbWord != nullptr && _stricmp(pszWord, pszVerbWord) == 0) return &verb;
    }
  }
  return nullptr;
}

