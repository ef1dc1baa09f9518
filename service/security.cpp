#include "security.h"

#include <aclapi.h>
#include <string.h>

#include "proc_address.h"

HMODULE g_hAdvapi32 = nullptr;
PFN_FREE_SID g_pfnFreeSid = nullptr;

namespace {

void ReleaseAdvapi32() {
  if (g_hAdvapi32 != nullptr) FreeLibrary(g_hAdvapi32);
  g_hAdvapi32 = nullptr;
}

}  // namespace

int CreateSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID* sid, PACL* acl,
                                       PSECURITY_DESCRIPTOR* sd, DWORD dwAccess) {
  if (sa == nullptr) return 0;
  sa->nLength = 0;
  sa->lpSecurityDescriptor = nullptr;
  sa->bInheritHandle = FALSE;

  g_hAdvapi32 = LoadLibraryA("advapi32.dll");
  if (g_hAdvapi32 == nullptr) return 0;

  const auto pfnAllocateAndInitializeSid =
      GetProcAddressAs<decltype(&::AllocateAndInitializeSid)>(g_hAdvapi32, "AllocateAndInitializeSid");
  const auto pfnSetEntriesInAclW = GetProcAddressAs<decltype(&::SetEntriesInAclW)>(g_hAdvapi32, "SetEntriesInAclW");
  const auto pfnInitializeSecurityDescriptor =
      GetProcAddressAs<decltype(&::InitializeSecurityDescriptor)>(g_hAdvapi32, "InitializeSecurityDescriptor");
  const auto pfnSetSecurityDescriptorDacl =
      GetProcAddressAs<decltype(&::SetSecurityDescriptorDacl)>(g_hAdvapi32, "SetSecurityDescriptorDacl");
  g_pfnFreeSid = GetProcAddressAs<PFN_FREE_SID>(g_hAdvapi32, "FreeSid");
  if (pfnAllocateAndInitializeSid == nullptr || pfnSetEntriesInAclW == nullptr ||
      pfnInitializeSecurityDescriptor == nullptr || pfnSetSecurityDescriptorDacl == nullptr ||
      g_pfnFreeSid == nullptr) {
    ReleaseAdvapi32();
    return 0;
  }

  // Everyone: S-1-1-0, the world authority with the one sub-authority 0.
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  if (!pfnAllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, sid)) {
    ReleaseAdvapi32();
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
  ea.Trustee.ptstrName = static_cast<LPWSTR>(*sid);
  if (pfnSetEntriesInAclW(1, &ea, nullptr, acl) != ERROR_SUCCESS) {
    g_pfnFreeSid(*sid);
    ReleaseAdvapi32();
    return 0;
  }

  *sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (*sd == nullptr) {
    LocalFree(*acl);
    g_pfnFreeSid(*sid);
    ReleaseAdvapi32();
    return 0;
  }

  // An absolute descriptor with that DACL and no owner, group or SACL.
  if (!pfnInitializeSecurityDescriptor(*sd, SECURITY_DESCRIPTOR_REVISION) ||
      !pfnSetSecurityDescriptorDacl(*sd, TRUE, *acl, FALSE)) {
    LocalFree(*sd);
    LocalFree(*acl);
    g_pfnFreeSid(*sid);
    ReleaseAdvapi32();
    return 0;
  }

  sa->nLength = sizeof(SECURITY_ATTRIBUTES);
  sa->lpSecurityDescriptor = *sd;
  sa->bInheritHandle = FALSE;
  return 1;
}

int FreeSecurityAttributeForEveryone(SECURITY_ATTRIBUTES* sa, PSID sid, PACL acl, PSECURITY_DESCRIPTOR sd) {
  if (sa == nullptr) return 0;
  if (sid != nullptr && g_pfnFreeSid != nullptr) g_pfnFreeSid(sid);
  if (acl != nullptr) LocalFree(acl);
  if (sd != nullptr) LocalFree(sd);
  ReleaseAdvapi32();
  return 1;
}
