#include "run_events.h"

#include <utility>

#include "event_names.h"
#include "text_buffers.h"
#include "trace.h"

namespace {
// The failure texts name an event: room for the longest name.
constexpr size_t kEventMessageBytes = 1000;
}  // namespace

RunEvents::~RunEvents() {
  Clear();
  m_hStop.reset();
  m_hClose.reset();
  m_hExit.reset();
}

bool RunEvents::Hold(SECURITY_ATTRIBUTES* pAttributes, const char* pszFunction) {
  char szCloseName[kEventNameBytes] = {};
  char szExitName[kEventNameBytes] = {};
  char szMessage[kEventMessageBytes] = {};

  if (!VersionEventName(kCloseEventBase, szCloseName, sizeof(szCloseName)) ||
      !VersionEventName(kExitEventBase, szExitName, sizeof(szExitName))) {
    TRACE_TEXT(LOG_ERROR, pszFunction, "GetEventNameByVersion Failed");
    return false;
  }

  UniqueHandle hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!hStop) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "CreateEvent Failed for %s (%u):", "the stop event", static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_ERROR, pszFunction, szMessage);
    return false;
  }
  const char* const apszNames[] = {szCloseName, szExitName};
  UniqueHandle ahNamed[2];
  for (size_t i = 0; i < 2; ++i) {
    ahNamed[i].reset(CreateEventA(pAttributes, TRUE, FALSE, apszNames[i]));
    if (!ahNamed[i]) {
      const DWORD dwError = GetLastError();
      FormatInto(szMessage, "CreateEvent Failed for %s (%u):", apszNames[i], static_cast<unsigned>(dwError));
      TRACE_TEXT(LOG_ERROR, pszFunction, szMessage);
      return false;
    }
  }
  // The close event is this service's own: a signal it carries is an earlier
  // run's (one killed after a STOP while a peer kept the event), never a
  // request to this one. A STOP before now is kept apart and signalled later.
  ResetEvent(ahNamed[0].get());
  m_hStop = std::move(hStop);
  m_hClose = std::move(ahNamed[0]);
  m_hExit = std::move(ahNamed[1]);
  return true;
}

bool RunEvents::SignalClose() {
  if (!m_hStop) return false;
  // The stop event first: it is the one no other process can undo.
  SetEvent(m_hStop.get());
  SetEvent(m_hClose.get());
  return true;
}

void RunEvents::Watched(HANDLE (&ahEvents)[3]) const {
  ahEvents[0] = m_hStop.get();
  ahEvents[1] = m_hClose.get();
  ahEvents[2] = m_hExit.get();
}

void RunEvents::EndWatch() {
  Clear();
  m_hStop.reset();
}

void RunEvents::Clear() {
  // A process that keeps them open would carry this run's signal into the next.
  if (m_hClose) ResetEvent(m_hClose.get());
  if (m_hExit) ResetEvent(m_hExit.get());
}
