#pragma once
// Security attributes that grant one access mask to Everyone (S-1-1-0), for the
// service's named events: the service runs as LocalSystem, and processes of any
// user must be able to open its events.
#include <windows.h>

#include "unique_handles.h"

// The reference on advapi32.dll taken for the security functions, which are
// looked up at run time; null when none is held.
extern HMODULE g_hAdvapi32;
typedef decltype(&::FreeSid) PFN_FREE_SID;
// FreeSid, as the last creation found it.
extern PFN_FREE_SID g_pfnFreeSid;

// A SID from AllocateAndInitializeSid, freed through the FreeSid that the
// creation looked up (set before any SID is made).
struct SidTraits {
  using value_type = PSID;
  static PSID invalid() noexcept { return nullptr; }
  static void close(PSID sid) noexcept { g_pfnFreeSid(sid); }
};
using UniqueSid = UniqueResource<SidTraits>;

// Builds, in sa, attributes whose descriptor's DACL holds one entry: access
// allowed to Everyone with dwAccess, inherited by objects and containers. The
// caller owns *sid, *acl and *sd and hands them to the release. Gives 1 when
// sa is ready; 0 otherwise, with sa zeroed and nothing left to release.
[[nodiscard]] int CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID* sid, PACL* acl,
                                       PSECURITY_DESCRIPTOR* sd, DWORD dwAccess);

// Frees what a successful creation made (each may be null) and the advapi32
// reference. Gives 0, releasing nothing, when sa is null. sa itself is left
// as it is: it must not be used afterwards.
[[nodiscard]] int FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID sid, PACL acl,
                                     PSECURITY_DESCRIPTOR sd);
