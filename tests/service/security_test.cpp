// The Everyone security attributes, built and read back through the real
// security functions.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "security.h"
#include "unique_handles.h"

namespace {

struct EveryoneAttributes {
  SECURITY_ATTRIBUTES sa{};
  PSID sid = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
};

std::wstring UniqueEventName(const wchar_t* tag) {
  return std::wstring(L"orvo-security-test-") + tag + L"-" + std::to_wstring(GetCurrentProcessId());
}

std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  UniqueLocal owned(text);
  return std::wstring(text);
}

class SecurityAttributesTest : public ::testing::Test {
 protected:
  void Create(DWORD access) { ASSERT_EQ(owner_.Create(access), 1); }
  EveryoneAttributes attrs_;
  EveryoneAttributesOwner owner_{&attrs_.sa, &attrs_.sid, &attrs_.acl, &attrs_.sd};
};

TEST_F(SecurityAttributesTest, RecordIsReadyForUse) {
  Create(EVENT_ALL_ACCESS);
  EXPECT_EQ(attrs_.sa.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(attrs_.sa.lpSecurityDescriptor, attrs_.sd);
  EXPECT_FALSE(attrs_.sa.bInheritHandle);
  EXPECT_EQ(SidText(attrs_.sid), L"S-1-1-0");
  // The descriptor is whole and carries the record's own DACL.
  ASSERT_TRUE(IsValidSecurityDescriptor(attrs_.sd));
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(attrs_.sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(dacl, attrs_.acl);
  EXPECT_TRUE(IsValidAcl(attrs_.acl));
}

// The DACL as the kernel stores it on an event made with the record: exactly
// one allowed entry, Everyone, the mask asked for, inherited by objects and
// containers.
TEST_F(SecurityAttributesTest, EventCarriesOneEveryoneGrant) {
  Create(EVENT_ALL_ACCESS);
  const std::wstring name = UniqueEventName(L"dacl");
  UniqueHandle event(CreateEventW(&attrs_.sa, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event) << GetLastError();

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      GetSecurityInfo(event.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
      static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(allowed->Mask, 0x1F0003u);
  EXPECT_EQ(SidText(&allowed->SidStart), L"S-1-1-0");
  UniqueLocal{sd}.reset();

  // Another opener asks for the access that peers use, and may signal.
  UniqueHandle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()));
  ASSERT_TRUE(opened) << GetLastError();
  EXPECT_TRUE(SetEvent(opened.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

// A narrower grant is enforced: the kernel refuses what was not granted.
TEST_F(SecurityAttributesTest, GrantIsEnforced) {
  Create(SYNCHRONIZE);
  const std::wstring name = UniqueEventName(L"narrow");
  UniqueHandle event(CreateEventW(&attrs_.sa, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event) << GetLastError();
  UniqueHandle modify(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  EXPECT_FALSE(modify);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(SecurityAttributesNull, NullRecordLoadsNothing) {
  const HMODULE before = g_hAdvapi32;
  PSID sid = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(CreateSecurityAttributeForEveryone(nullptr, &sid, &acl, &sd, EVENT_ALL_ACCESS), 0);
  EXPECT_EQ(g_hAdvapi32, before);
  EXPECT_EQ(sid, nullptr);
}

TEST(SecurityAttributesRelease, NullRecordReleasesNothing) {
  EveryoneAttributes attrs;
  ASSERT_EQ(CreateSecurityAttributeForEveryone(&attrs.sa, &attrs.sid, &attrs.acl, &attrs.sd, EVENT_ALL_ACCESS), 1);
  const HMODULE held = g_hAdvapi32;
  EXPECT_EQ(FreeSecurityAttributeForEveryone(nullptr, attrs.sid, attrs.acl, attrs.sd), 0);
  EXPECT_EQ(g_hAdvapi32, held);
  // The objects are still alive: the real release frees them once.
  EXPECT_TRUE(IsValidSid(attrs.sid));
  EXPECT_EQ(FreeSecurityAttributeForEveryone(&attrs.sa, attrs.sid, attrs.acl, attrs.sd), 1);
  EXPECT_EQ(g_hAdvapi32, nullptr);
}

// The owner releases what it holds once, at reset or at its end, and a
// second creation lets the first one's objects go before it builds anew.
TEST(EveryoneAttributesOwner, ReleasesOnceOnEveryPath) {
  EveryoneAttributes attrs;
  {
    EveryoneAttributesOwner owner(&attrs.sa, &attrs.sid, &attrs.acl, &attrs.sd);
    EXPECT_FALSE(owner.held());
    owner.reset();  // holds nothing: releases nothing
    ASSERT_EQ(owner.Create(EVENT_ALL_ACCESS), 1);
    EXPECT_TRUE(owner.held());
    EXPECT_NE(g_hAdvapi32, nullptr);
    ASSERT_EQ(owner.Create(SYNCHRONIZE), 1);
    EXPECT_TRUE(IsValidSid(attrs.sid));
    owner.reset();
    EXPECT_FALSE(owner.held());
    EXPECT_EQ(g_hAdvapi32, nullptr);
    owner.reset();
    ASSERT_EQ(owner.Create(EVENT_ALL_ACCESS), 1);
  }
  EXPECT_EQ(g_hAdvapi32, nullptr) << "released at the owner's end";
}

}  // namespace
