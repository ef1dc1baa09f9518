#pragma once
// Reads a service's status over and over on a thread of its own, to see what a
// waiter sees while the service is pending.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvotest {

class StatusSampler {
 public:
  explicit StatusSampler(std::wstring name, DWORD periodMs = 50);
  ~StatusSampler() { Stop(); }
  StatusSampler(const StatusSampler&) = delete;
  StatusSampler& operator=(const StatusSampler&) = delete;

  void Stop();
  // Every status read so far, in order.
  std::vector<SERVICE_STATUS_PROCESS> Samples() const;

  // What the samples in one state showed.
  struct Summary {
    size_t count = 0;
    DWORD minWaitHint = 0;
    // Over the samples with a checkpoint: the SCM's own record of a service
    // just launched, before its first report, has neither.
    DWORD minWaitHintOfProgress = 0;
    DWORD maxCheckPoint = 0;
    size_t distinctCheckPoints = 0;
    // Never smaller than the one before, over at least one sample: a property
    // of samples that were never taken does not hold.
    bool checkPointsForward = false;
  };
  Summary In(DWORD state) const;

 private:
  std::wstring m_name;
  DWORD m_periodMs;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<SERVICE_STATUS_PROCESS> m_samples;
  std::thread m_thread;
};

// The summary of the samples in one state.
StatusSampler::Summary Summarize(const std::vector<SERVICE_STATUS_PROCESS>& samples, DWORD state);

}  // namespace orvotest
