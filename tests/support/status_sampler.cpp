#include "status_sampler.h"

#include <set>

#include "scm_helpers.h"

namespace orvotest {

StatusSampler::StatusSampler(std::wstring name, DWORD periodMs) : m_name(std::move(name)), m_periodMs(periodMs) {
  m_thread = std::thread([this] {
    while (!m_stop) {
      if (std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(m_name)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.push_back(*status);
      }
      Sleep(m_periodMs);
    }
  });
}

void StatusSampler::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

std::vector<SERVICE_STATUS_PROCESS> StatusSampler::Samples() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_samples;
}

StatusSampler::Summary StatusSampler::In(DWORD state) const { return Summarize(Samples(), state); }

StatusSampler::Summary Summarize(const std::vector<SERVICE_STATUS_PROCESS>& samples, DWORD state) {
  StatusSampler::Summary summary;
  std::set<DWORD> checkPoints;
  bool seenProgress = false;
  bool backwards = false;
  for (const SERVICE_STATUS_PROCESS& s : samples) {
    if (s.dwCurrentState != state) continue;
    if (summary.count == 0 || s.dwWaitHint < summary.minWaitHint) summary.minWaitHint = s.dwWaitHint;
    if (s.dwCheckPoint > 0 && (!seenProgress || s.dwWaitHint < summary.minWaitHintOfProgress)) {
      summary.minWaitHintOfProgress = s.dwWaitHint;
      seenProgress = true;
    }
    if (summary.count > 0 && s.dwCheckPoint < summary.maxCheckPoint) backwards = true;
    if (s.dwCheckPoint > summary.maxCheckPoint) summary.maxCheckPoint = s.dwCheckPoint;
    checkPoints.insert(s.dwCheckPoint);
    ++summary.count;
  }
  summary.distinctCheckPoints = checkPoints.size();
  summary.checkPointsForward = summary.count > 0 && !backwards;
  return summary;
}

}  // namespace orvotest
