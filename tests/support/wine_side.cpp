#include "wine_side.h"

#include "poll.h"
#include "proc_address.h"
#include "process_runner.h"
#include "test_env.h"

namespace orvotest {

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string UnixPath(const std::wstring& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return std::string();
  // Wine's own export, declared in no header.
  const ToUnix toUnix = GetProcAddressAs<ToUnix>(kernel32, "wine_get_unix_file_name");
  if (toUnix == nullptr) return std::string();
  char* unix = toUnix(path.c_str());
  if (unix == nullptr) return std::string();
  std::string result = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return result;
}

bool UnlinkFromUnixSide(const std::wstring& path) {
  const std::string unix = UnixPath(path);
  if (unix.empty()) return false;
  // Wine starts a Unix program directly; it gives no exit code to read, so the
  // name itself tells.
  RunProcess(L"Z:\\bin\\rm", {L"-f", FromUtf8(unix)}, 30000);
  return PollUntil([&] { return !PathExists(path); }, 10000, 100);
}

}  // namespace orvotest
