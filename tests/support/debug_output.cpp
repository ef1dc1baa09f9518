/*
 * Plays the debugger's side of the OutputDebugString handshake on a background thread and stores
 * each line with its writer's pid. Start creates the channels and the stop event before the thread
 * that uses them. Listen then signals bufferReady, a writer fills the buffer and signals
 * dataReady, and Listen copies the text out before it signals bufferReady again. The mutex guards
 * only the collected lines; the channels need none, because they change only while no thread runs.
 */
#include "debug_output.h"

#include <string.h>

#include "poll.h"

namespace orvotest {
namespace {

constexpr DWORD kBufferBytes = 4096;

}  // namespace

// Creating a named object that is already there succeeds and is told apart only by the last error,
// so that is read straight after each creation. One object found existing is enough to set
// *existed.
bool DebugOutputListener::OpenChannel(const char* prefix, Channel* channel, DWORD* error, bool* existed) {
  const std::string p = prefix;
  *existed = false;
  channel->mapping.reset(
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferBytes, (p + "DBWIN_BUFFER").c_str()));
  if (!channel->mapping) {
    *error = GetLastError();
    return false;
  }
  *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  channel->bufferReady.reset(CreateEventA(nullptr, FALSE, FALSE, (p + "DBWIN_BUFFER_READY").c_str()));
  if (!channel->bufferReady) {
    *error = GetLastError();
    return false;
  }
  *existed = *existed || GetLastError() == ERROR_ALREADY_EXISTS;
  channel->dataReady.reset(CreateEventA(nullptr, FALSE, FALSE, (p + "DBWIN_DATA_READY").c_str()));
  if (!channel->dataReady) {
    *error = GetLastError();
    return false;
  }
  *existed = *existed || GetLastError() == ERROR_ALREADY_EXISTS;
  channel->view.reset(MapViewOfFile(channel->mapping.get(), FILE_MAP_READ, 0, 0, kBufferBytes));
  if (!channel->view) {
    *error = GetLastError();
    return false;
  }
  return true;
}

bool DebugOutputListener::Start(std::string* error) {
  Stop();
  Channel local;
  DWORD dwError = 0;
  bool existed = false;
  // An existing object counts as failure: an auto-reset event wakes a single waiter, so two
  // listeners on one set would take lines from each other.
  if (!OpenChannel("", &local, &dwError, &existed) || existed) {
    if (error != nullptr) {
      *error = existed ? "another debugger-output listener is running"
                       : "cannot create the DBWIN objects: error " + std::to_string(dwError);
    }
    return false;
  }
  m_channels.push_back(std::move(local));

  // Writers in session 0 use the Global\ objects on Windows. Where those are the
  // very objects just made (Wine), or cannot be made (no privilege), the local
  // set is all there is.
  Channel global;
  if (OpenChannel("Global\\", &global, &dwError, &existed) && !existed) m_channels.push_back(std::move(global));

  // Manual reset, so the stop request stays set whichever wait in Listen sees it.
  m_stop.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!m_stop) {
    if (error != nullptr) *error = "CreateEvent: error " + std::to_string(GetLastError());
    m_channels.clear();
    return false;
  }
  m_thread = std::thread(&DebugOutputListener::Listen, this);
  return true;
}

void DebugOutputListener::Stop() {
  // Not joinable when never started or already stopped, so repeated calls are harmless. The join
  // comes before the clearing below because Listen still uses the views and events.
  if (m_thread.joinable()) {
    SetEvent(m_stop.get());
    m_thread.join();
  }
  m_channels.clear();
  m_stop.reset();
}

void DebugOutputListener::Listen() {
  std::vector<HANDLE> waits;
  // The stop event sits at index 0, and the lowest signalled index is reported, so stopping wins
  // over pending lines. Channel i is at index i + 1: a result of WAIT_OBJECT_0 + 2 means
  // m_channels[1].
  waits.push_back(m_stop.get());
  for (Channel& channel : m_channels) {
    waits.push_back(channel.dataReady.get());
    SetEvent(channel.bufferReady.get());
  }
  for (;;) {
    const DWORD which = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 || which < WAIT_OBJECT_0 || which >= WAIT_OBJECT_0 + waits.size()) return;
    Channel& channel = m_channels[which - WAIT_OBJECT_0 - 1];
    const char* view = static_cast<const char*>(channel.view.get());
    DebugLine line;
    memcpy(&line.pid, view, sizeof(line.pid));
    const char* text = view + sizeof(DWORD);
    // The length is capped at 4096 - 4 = 4092 bytes, so a text without a terminator is not read
    // past the view.
    line.text.assign(text, strnlen(text, kBufferBytes - sizeof(DWORD)));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(std::move(line));
    }
    // Waiting on the stop event rather than sleeping lets Stop() cut a long delay short.
    if (m_replyDelayMs != 0 && WaitForSingleObject(m_stop.get(), m_replyDelayMs) == WAIT_OBJECT_0) return;
    SetEvent(channel.bufferReady.get());
  }
}

std::vector<DebugLine> DebugOutputListener::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

void DebugOutputListener::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

bool DebugOutputListener::WaitFor(const std::function<bool(const DebugLine&)>& match, DWORD timeoutMs,
                                  DebugLine* found) const {
  // Each poll works on a fresh copy from Lines(), so match runs without the lock held. The search
  // restarts at the oldest line; call Clear() beforehand when earlier lines must not count.
  return PollUntil(
      [&] {
        for (const DebugLine& line : Lines()) {
          if (match(line)) {
            if (found != nullptr) *found = line;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
}

}  // namespace orvotest
