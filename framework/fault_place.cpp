// GetMappedFileNameW as kernel32 exports it (Windows 7 and later).
#define PSAPI_VERSION 2
#include "fault_place.h"

#include <psapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "text_buffers.h"

namespace {

// "\Device\HarddiskVolume3\Windows\" and "\??\C:\Windows\": Windows names a
// mapped image by its device path, some systems by its DOS path.
constexpr size_t kPrefixChars = MAX_PATH + 64;
wchar_t g_wszSystemDevicePrefix[kPrefixChars];
wchar_t g_wszSystemDosPrefix[kPrefixChars];
char g_szProgramName[kFaultModuleChars];

// How far up the crashed thread's stack the search goes.
constexpr int kMaxFrames = 128;
constexpr size_t kMaxScanBytes = 256 * 1024;

bool ReadOwn(ULONG_PTR uAddress, void* pvInto, size_t cb) {
  SIZE_T cbRead = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(uAddress), pvInto, cb, &cbRead) &&
         cbRead == cb;
}

// The base of the image that holds executable code at uAddress, else null.
const BYTE* CodeImageBase(ULONG_PTR uAddress) {
  MEMORY_BASIC_INFORMATION info = {};
  if (VirtualQuery(reinterpret_cast<const void*>(uAddress), &info, sizeof(info)) == 0) return nullptr;
  if (info.Type != MEM_IMAGE || info.AllocationBase == nullptr) return nullptr;
  const DWORD dwExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  if ((info.Protect & dwExecute) == 0) return nullptr;
  return static_cast<const BYTE*>(info.AllocationBase);
}

bool StartsWithNoCase(const wchar_t* pwszText, const wchar_t* pwszPrefix) {
  const size_t cch = wcslen(pwszPrefix);
  return cch != 0 && _wcsnicmp(pwszText, pwszPrefix, cch) == 0;
}

// An image mapped from the Windows folder (System32, SysWOW64, WinSxS, ...).
// The name comes from the memory manager, not the loader.
bool IsSystemImage(const BYTE* pbBase) {
  if (pbBase == reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr))) return false;
  wchar_t wszMapped[kPrefixChars * 2] = {};
  const DWORD cch = GetMappedFileNameW(GetCurrentProcess(), const_cast<BYTE*>(pbBase), wszMapped,
                                       static_cast<DWORD>(_countof(wszMapped)));
  if (cch == 0 || cch >= _countof(wszMapped)) return false;
  wszMapped[cch] = L'\0';
  return StartsWithNoCase(wszMapped, g_wszSystemDevicePrefix) || StartsWithNoCase(wszMapped, g_wszSystemDosPrefix);
}

bool IsOutsideSystem(ULONG_PTR uAddress) {
  const BYTE* pbBase = CodeImageBase(uAddress);
  return pbBase != nullptr && !IsSystemImage(pbBase);
}

#if !defined(_WIN64)
// The bytes before a return address hold the call that pushed it: a direct
// call (E8 rel32), or an indirect one through a register or memory (FF /2).
bool FollowsCall(ULONG_PTR uReturn) {
  BYTE ab[7] = {};
  if (uReturn < sizeof(ab) || !ReadOwn(uReturn - sizeof(ab), ab, sizeof(ab))) return false;
  if (ab[2] == 0xE8) return true;                                                              // call rel32
  if (ab[5] == 0xFF && (ab[6] & 0xF8) == 0xD0) return true;                                    // call reg
  if (ab[5] == 0xFF && (ab[6] & 0xF8) == 0x10 && ab[6] != 0x14 && ab[6] != 0x15) return true;  // call [reg]
  if (ab[4] == 0xFF && (ab[5] & 0xF8) == 0x50 && ab[5] != 0x54) return true;                   // call [reg+disp8]
  if (ab[3] == 0xFF && ab[4] == 0x54) return true;                                             // call [sib+disp8]
  if (ab[1] == 0xFF && ab[2] == 0x15) return true;                                             // call [abs32]
  if (ab[1] == 0xFF && (ab[2] & 0xF8) == 0x90 && ab[2] != 0x94) return true;                   // call [reg+disp32]
  if (ab[0] == 0xFF && ab[1] == 0x94) return true;                                             // call [sib+disp32]
  if (ab[4] == 0xFF && ab[5] == 0x14) return true;                                             // call [sib]
  return false;
}

// No unwind tables in 32-bit code, and frame pointers are often left out: the
// stack is searched upwards for the first value that is a return address into
// code outside the system's modules.
ULONG_PTR FindCallerOutsideSystem(const CONTEXT& context, const FaultStack& stack) {
  ULONG_PTR uSlot = context.Esp;
  if (stack.uSkipBelow != 0 && uSlot <= stack.uSkipBelow) uSlot = stack.uSkipBelow + 2 * sizeof(ULONG_PTR);
  if (uSlot < stack.uLimit || uSlot >= stack.uBase) return 0;
  const ULONG_PTR uEnd = stack.uBase - uSlot > kMaxScanBytes ? uSlot + kMaxScanBytes : stack.uBase;
  for (; uSlot + sizeof(ULONG_PTR) <= uEnd; uSlot += sizeof(ULONG_PTR)) {
    ULONG_PTR uValue = 0;
    if (!ReadOwn(uSlot, &uValue, sizeof(uValue))) return 0;
    if (IsOutsideSystem(uValue) && FollowsCall(uValue)) return uValue;
  }
  return 0;
}
#else
// Unwinds with the images' own tables, frame by frame.
ULONG_PTR FindCallerOutsideSystem(const CONTEXT& context, const FaultStack& stack) {
  CONTEXT frame = context;
  for (int i = 0; i < kMaxFrames; ++i) {
    if (frame.Rsp < stack.uLimit || frame.Rsp >= stack.uBase || CodeImageBase(frame.Rip) == nullptr) return 0;
    DWORD64 uImageBase = 0;
    PRUNTIME_FUNCTION pFunction = RtlLookupFunctionEntry(frame.Rip, &uImageBase, nullptr);
    if (pFunction == nullptr) {
      // A leaf: its return address is on top of the stack.
      ULONG_PTR uReturn = 0;
      if (!ReadOwn(frame.Rsp, &uReturn, sizeof(uReturn))) return 0;
      frame.Rip = uReturn;
      frame.Rsp += sizeof(ULONG_PTR);
    } else {
      void* pvHandlerData = nullptr;
      DWORD64 uEstablisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, uImageBase, frame.Rip, pFunction, &frame, &pvHandlerData, &uEstablisher,
                       nullptr);
    }
    if (frame.Rip == 0) return 0;
    if (stack.uSkipBelow != 0 && frame.Rsp <= stack.uSkipBelow) continue;
    if (IsOutsideSystem(frame.Rip)) return frame.Rip;
  }
  return 0;
}
#endif

ULONG_PTR RaisingAddress(const CONTEXT& context) {
#if defined(_WIN64)
  return context.Rip;
#else
  return context.Eip;
#endif
}

// The Windows folder with a separator at its end, after the given prefix.
void BuildPrefix(wchar_t (&wszPrefix)[kPrefixChars], const wchar_t* pwszHead, const wchar_t* pwszFolder) {
  wszPrefix[0] = L'\0';
  const size_t cchFolder = wcslen(pwszFolder);
  if (wcslen(pwszHead) + cchFolder + 2 > kPrefixChars) return;
  wcscpy(wszPrefix, pwszHead);
  wcscat(wszPrefix, pwszFolder);
  if (cchFolder == 0 || pwszFolder[cchFolder - 1] != L'\\') wcscat(wszPrefix, L"\\");
}

}  // namespace

void PrepareFaultPlace() {
  char szPath[MAX_PATH] = {};
  const DWORD cchModule = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
  const char* pszFile = szPath;
  if (cchModule > 0 && cchModule < MAX_PATH) {
    const char* pszSlash = strrchr(szPath, '\\');
    if (pszSlash != nullptr) pszFile = pszSlash + 1;
  }
  CopyTextCut(g_szProgramName, pszFile);

  wchar_t wszWindows[MAX_PATH] = {};
  const UINT cch = GetSystemWindowsDirectoryW(wszWindows, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH || cch < 2 || wszWindows[1] != L':') return;
  BuildPrefix(g_wszSystemDosPrefix, L"\\??\\", wszWindows);
  const wchar_t wszDrive[3] = {wszWindows[0], L':', L'\0'};
  wchar_t wszDevice[MAX_PATH] = {};
  if (QueryDosDeviceW(wszDrive, wszDevice, MAX_PATH) != 0) {
    wszDevice[MAX_PATH - 1] = L'\0';
    BuildPrefix(g_wszSystemDevicePrefix, wszDevice, wszWindows + 2);
  }
}

void DescribeAddress(ULONG_PTR uAddress, FaultFrame* pFrame) {
  pFrame->uAddress = uAddress;
  pFrame->uOffset = uAddress;
  CopyTextCut(pFrame->szModule, "unknown module");
  MEMORY_BASIC_INFORMATION info = {};
  if (VirtualQuery(reinterpret_cast<const void*>(uAddress), &info, sizeof(info)) == 0 ||
      info.AllocationBase == nullptr || info.Type != MEM_IMAGE) {
    return;
  }
  const BYTE* pbBase = static_cast<const BYTE*>(info.AllocationBase);
  pFrame->uOffset = uAddress - reinterpret_cast<ULONG_PTR>(pbBase);
  if (pbBase == reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr))) {
    // The program's image exports nothing: it goes by its file name.
    CopyTextCut(pFrame->szModule, g_szProgramName);
    return;
  }
  IMAGE_DOS_HEADER dos = {};
  if (!ReadOwn(reinterpret_cast<ULONG_PTR>(pbBase), &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE) return;
  IMAGE_NT_HEADERS nt = {};
  if (!ReadOwn(reinterpret_cast<ULONG_PTR>(pbBase) + dos.e_lfanew, &nt, sizeof(nt)) ||
      nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return;
  }
  const IMAGE_DATA_DIRECTORY& exports = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (exports.VirtualAddress == 0) return;
  IMAGE_EXPORT_DIRECTORY directory = {};
  if (!ReadOwn(reinterpret_cast<ULONG_PTR>(pbBase) + exports.VirtualAddress, &directory, sizeof(directory)) ||
      directory.Name == 0) {
    return;
  }
  char szName[kFaultModuleChars] = {};
  // One byte at a time: the name may end right at the end of its page.
  for (size_t i = 0; i + 1 < sizeof(szName); ++i) {
    if (!ReadOwn(reinterpret_cast<ULONG_PTR>(pbBase) + directory.Name + i, &szName[i], 1)) return;
    if (szName[i] == '\0') break;
  }
  if (szName[0] != '\0') CopyTextCut(pFrame->szModule, szName);
}

void FindFaultFrame(const CONTEXT& context, const FaultStack& stack, FaultFrame* pFrame) {
  const ULONG_PTR uRaising = RaisingAddress(context);
  ULONG_PTR uPlace = 0;
  if (stack.uSkipBelow == 0 && IsOutsideSystem(uRaising)) {
    uPlace = uRaising;
  } else {
    uPlace = FindCallerOutsideSystem(context, stack);
  }
  DescribeAddress(uPlace != 0 ? uPlace : uRaising, pFrame);
}
