#pragma once
// A debugger-output listener (the DBWIN_BUFFER protocol that OutputDebugStringA
// writes to when no debugger is attached). Only one listener may run at a time
// on a system (under Wine: in a prefix), and a listener that stops answering
// stalls every writer for 10 s: programs that use it are LOCKS dbwin, which
// gives them a Wine prefix of their own.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_handles.h"

namespace orvotest {

struct DebugLine {
  DWORD pid = 0;
  std::string text;  // as written, newline included
};

class DebugOutputListener {
 public:
  DebugOutputListener() = default;
  ~DebugOutputListener() { Stop(); }
  DebugOutputListener(const DebugOutputListener&) = delete;
  DebugOutputListener& operator=(const DebugOutputListener&) = delete;

  // Creates the local objects (and the Global\ ones where the system has them
  // apart) and starts listening. False, with *error, when another listener
  // holds them or they cannot be made.
  bool Start(std::string* error = nullptr);
  void Stop();

  // Answers each line this much later, as a slow debugger does: a writer
  // then waits in OutputDebugStringA. Set before Start().
  void SetReplyDelay(DWORD ms) { m_replyDelayMs = ms; }

  std::vector<DebugLine> Lines() const;
  void Clear();
  // Waits until a line collected so far or later matches; *found gets it.
  bool WaitFor(const std::function<bool(const DebugLine&)>& match, DWORD timeoutMs = 30000,
               DebugLine* found = nullptr) const;

 private:
  // One set of the three objects: the 4096-byte buffer (pid, then the text)
  // and the two auto-reset events.
  struct Channel {
    UniqueHandle mapping;
    UniqueMapView view;
    UniqueHandle bufferReady;
    UniqueHandle dataReady;
  };
  static bool OpenChannel(const char* prefix, Channel* channel, DWORD* error, bool* existed);
  void Listen();

  std::vector<Channel> m_channels;
  DWORD m_replyDelayMs = 0;
  UniqueHandle m_stop;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<DebugLine> m_lines;
};

}  // namespace orvotest
