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
// sa is ready; 0 otherwise, with sa zeroed, nothing left to release and the
// failed call's Windows error as the last error where it gave one.
[[nodiscard]] int CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID* sid, PACL* acl,
                                                     PSECURITY_DESCRIPTOR* sd, DWORD dwAccess);

// Frees what a successful creation made (each may be null) and the advapi32
// reference. Gives 0, releasing nothing, when sa is null. sa itself is left
// as it is: it must not be used afterwards.
[[nodiscard]] int FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID sid, PACL acl,
                                                   PSECURITY_DESCRIPTOR sd);

// Owns the attributes that CreateSecurityAttributeForEveryone builds in four
// places of its holder's (the record, the SID, the ACL, the descriptor), and
// releases them through FreeSecurityAttributeForEveryone once: at reset() or
// at its own end, whichever comes first. The places stay where the holder
// keeps them; the record must not be used once they are released.
class EveryoneAttributesOwner {
 public:
  EveryoneAttributesOwner(SECURITY_ATTRIBUTES* pSa, PSID* ppSid, PACL* ppAcl, PSECURITY_DESCRIPTOR* ppSd) noexcept
      : m_pSa(pSa), m_ppSid(ppSid), m_ppAcl(ppAcl), m_ppSd(ppSd) {}
  ~EveryoneAttributesOwner() { reset(); }
  EveryoneAttributesOwner(const EveryoneAttributesOwner&) = delete;
  EveryoneAttributesOwner& operator=(const EveryoneAttributesOwner&) = delete;

  // Builds the attributes with dwAccess, releasing first any it holds. Gives
  // 1 when they are ready; 0, holding nothing, with the creation's Windows
  // error as the last error where it left one.
  [[nodiscard]] int Create(DWORD dwAccess);
  // Releases what it holds; nothing when it holds nothing.
  void reset() noexcept;
  [[nodiscard]] bool held() const noexcept { return m_bHeld; }

 private:
  SECURITY_ATTRIBUTES* m_pSa;
  PSID* m_ppSid;
  PACL* m_ppAcl;
  PSECURITY_DESCRIPTOR* m_ppSd;
  bool m_bHeld = false;
};
