#include "security.h"

#include <aclapi.h>
#include <string.h>

#include "proc_address.h"
#include "unique_handles.h"

HMODULE g_hAdvapi32 = nullptr;
PFN_FREE_SID g_pfnFreeSid = nullptr;

int CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID* sid, PACL* acl, PSECURITY_DESCRIPTOR* sd,
                                       DWORD dwAccess) {
  if (sa == nullptr) return 0;
  sa->nLength = 0;
  sa->lpSecurityDescriptor = nullptr;
  sa->bInheritHandle = FALSE;

  // Each object is held by an owner as it is made; they are handed over only
  // when the last step has succeeded, so every failure releases in reverse
  // order of making: descriptor, ACL, SID, library.
  g_hAdvapi32 = nullptr;
  UniqueModule hAdvapi32(LoadLibraryA("advapi32.dll"));
  if (!hAdvapi32) return 0;

  const auto pfnAllocateAndInitializeSid = GET_PROC_ADDRESS_BY_DECLARATION(hAdvapi32.get(), AllocateAndInitializeSid);
  const auto pfnSetEntriesInAclW = GET_PROC_ADDRESS_BY_DECLARATION(hAdvapi32.get(), SetEntriesInAclW);
  const auto pfnInitializeSecurityDescriptor =
      GET_PROC_ADDRESS_BY_DECLARATION(hAdvapi32.get(), InitializeSecurityDescriptor);
  const auto pfnSetSecurityDescriptorDacl = GET_PROC_ADDRESS_BY_DECLARATION(hAdvapi32.get(), SetSecurityDescriptorDacl);
  g_pfnFreeSid = GET_PROC_ADDRESS_BY_DECLARATION(hAdvapi32.get(), FreeSid);
  if (pfnAllocateAndInitializeSid == nullptr || pfnSetEntriesInAclW == nullptr ||
      pfnInitializeSecurityDescriptor == nullptr || pfnSetSecurityDescriptorDacl == nullptr ||
      g_pfnFreeSid == nullptr) {
    return 0;
  }

  // Everyone: S-1-1-0, the world authority with the one sub-authority 0.
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  UniqueSid everyone;
  if (!pfnAllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, everyone.put())) {
    return 0;
  }

  // One grant: Everyone may do dwAccess; objects and containers made under
  // this descriptor inherit the entry.
  EXPLICIT_ACCESS_W ea;
  memset(&ea, 0, sizeof(ea));
  ea.grfAccessPermissions = dwAccess;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.pMultipleTrustee = nullptr;
  ea.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(everyone.get());
  PACL pAcl = nullptr;
  // It gives its error instead of setting the last error.
  const DWORD dwAclError = pfnSetEntriesInAclW(1, &ea, nullptr, &pAcl);
  if (dwAclError != ERROR_SUCCESS) {
    SetLastError(dwAclError);
    return 0;
  }
  UniqueLocal aclMemory(pAcl);

  UniqueLocal descriptor(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
  if (!descriptor) return 0;

  // An absolute descriptor with that DACL and no owner, group or SACL.
  if (!pfnInitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION) ||
      !pfnSetSecurityDescriptorDacl(descriptor.get(), TRUE, pAcl, FALSE)) {
    return 0;
  }

  *sid = everyone.release();
  *acl = static_cast<PACL>(aclMemory.release());
  *sd = descriptor.release();
  g_hAdvapi32 = hAdvapi32.release();

  sa->nLength = sizeof(SECURITY_ATTRIBUTES);
  sa->lpSecurityDescriptor = *sd;
  sa->bInheritHandle = FALSE;
  return 1;
}

int FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID sid, PACL acl, PSECURITY_DESCRIPTOR sd) {
  if (sa == nullptr) return 0;
  {
    // Adopted by owners declared so that they free the SID, the ACL, the
    // descriptor and then the library reference, each once.
    UniqueModule hAdvapi32(g_hAdvapi32);
    UniqueLocal descriptor(sd);
    UniqueLocal aclMemory(acl);
    UniqueSid everyone(g_pfnFreeSid != nullptr ? sid : nullptr);
  }
  g_hAdvapi32 = nullptr;
  return 1;
}

int EveryoneAttributesOwner::Create(DWORD dwAccess) {
  reset();
  m_bHeld = CreateSecurityAttributeForEveryone(m_pSa, m_ppSid, m_ppAcl, m_ppSd, dwAccess) == 1;
  return m_bHeld ? 1 : 0;
}

void EveryoneAttributesOwner::reset() noexcept {
  if (!m_bHeld) return;
  m_bHeld = false;
  // It fails only for a null record, and a creation that succeeded had one.
  (void)FreeSecurityAttributeForEveryone(m_pSa, *m_ppSid, *m_ppAcl, *m_ppSd);
}
