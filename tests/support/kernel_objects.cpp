#include "kernel_objects.h"

#include <aclapi.h>

namespace orvotest {

DWORD DenyEveryone(HANDLE object) {
  // An ACL with no entry: present, so it is not "no DACL" (which allows all).
  alignas(DWORD) BYTE buffer[sizeof(ACL)] = {};
  PACL acl = reinterpret_cast<PACL>(buffer);
  if (!InitializeAcl(acl, sizeof(buffer), ACL_REVISION)) return GetLastError();
  return SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, acl, nullptr);
}

HANDLE OpenEventAllAccess(const std::string& name, DWORD* error) {
  HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  if (error != nullptr) *error = event != nullptr ? 0 : GetLastError();
  return event;
}

bool IsSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace orvotest
