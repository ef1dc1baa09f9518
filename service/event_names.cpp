/*
 * Makes an event's versioned name in local buffers before anything reaches the caller's.
 */
#include "event_names.h"

#include "pradel.h"
#include "text_buffers.h"

bool VersionEventName(const char* pszBase, char* pszName, size_t cbName) {
  if (cbName == 0) return false;
  // Cleared first, so both early returns below leave it empty.
  pszName[0] = '\0';
  char szBase[kEventNameBytes] = {};
  char szVersioned[kEventNameBytes] = {};
  if (!CopyTextWhole(szBase, pszBase)) return false;
  if (!GetEventNameByVersion(szBase, szVersioned, sizeof(szVersioned))) return false;
  // Never a cut name: that would be another event.
  return CopyTextWhole(pszName, cbName, szVersioned);
}
