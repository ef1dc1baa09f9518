#include "scm_helpers.h"

#include "poll.h"

#include <cstdio>
#include <string>
#include <vector>

#include "unique_handles.h"

namespace orvotest {
namespace {

constexpr DWORD kPollMs = 50;

// The SCM handle first, so that the service handle closes before it.
struct OpenedService {
  UniqueScHandle scm;
  UniqueScHandle service;
  DWORD error = 0;
};

// When either open fails, service is empty and error holds the reason, so callers need to test
// service alone. GetLastError is read straight after the failed call, before another call can
// change it.
OpenedService Open(const std::wstring& name, DWORD access) {
  OpenedService opened;
  opened.scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!opened.scm) {
    opened.error = GetLastError();
    return opened;
  }
  opened.service.reset(OpenServiceW(opened.scm.get(), name.c_str(), access));
  if (!opened.service) opened.error = GetLastError();
  return opened;
}

// The result is dropped: a key that was never there needs no deleting.
void DeleteEventLogKey(const std::wstring& name) { RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey(name).c_str()); }

}  // namespace

std::wstring EventLogKey(const std::wstring& serviceName) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + serviceName;
}

// The temporary closes its handles at the end of the expression, so polling this after a deletion
// does not itself keep the service alive.
bool ServiceExists(const std::wstring& name) { return Open(name, SERVICE_QUERY_STATUS).service.valid(); }

std::optional<SERVICE_STATUS_PROCESS> QueryStatus(const std::wstring& name, DWORD* error) {
  OpenedService opened = Open(name, SERVICE_QUERY_STATUS);
  if (!opened.service) {
    if (error != nullptr) *error = opened.error;
    return std::nullopt;
  }
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(opened.service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof(status), &needed)) {
    if (error != nullptr) *error = GetLastError();
    return std::nullopt;
  }
  return status;
}

bool WaitForState(const std::wstring& name, DWORD state, DWORD timeoutMs, SERVICE_STATUS_PROCESS* last) {
  return PollUntil(
      [&] {
        // A failed query counts as "not yet" and leaves *last at the status seen before.
        std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(name);
        if (status && last != nullptr) *last = *status;
        return status && status->dwCurrentState == state;
      },
      timeoutMs, kPollMs);
}

DWORD StartServiceRetrying(const std::wstring& name, DWORD timeoutMs) {
  DWORD error = 0;
  // What each attempt met, told when the start fails: the SCM's rare answers
  // under load are otherwise lost with the run.
  std::string attempts;
  bool triedAgainOn6 = false;
  const DWORD begin = GetTickCount();
  auto note = [&](const char* what, DWORD value) {
    char line[96];
    snprintf(line, sizeof line, " [%lu ms] %s %lu;", static_cast<unsigned long>(GetTickCount() - begin), what,
             static_cast<unsigned long>(value));
    attempts += line;
  };
  PollUntil(
      [&] {
        OpenedService opened = Open(name, SERVICE_START);
        if (!opened.service) {
          error = opened.error;
          note("open", error);
        } else {
          error = StartServiceW(opened.service.get(), 0, nullptr) ? 0 : GetLastError();
          note("start", error);
        }
        if (error == ERROR_INTERNAL_ERROR) {
          // Wine's SCM gives 1359 now and then under heavy load, whatever the
          // service did: the start stands when the service runs, and is asked
          // again once it has stopped.
          std::optional<SERVICE_STATUS_PROCESS> status;
          PollUntil(
              [&] {
                status = QueryStatus(name);
                return !status || status->dwCurrentState == SERVICE_RUNNING ||
                       status->dwCurrentState == SERVICE_STOPPED;
              },
              10000, 20);
          note("then state", status ? status->dwCurrentState : 0);
          if (status && status->dwCurrentState == SERVICE_RUNNING) {
            error = 0;
            return true;
          }
          return false;
        }
        // 6 (a handle the SCM did not take) is asked once more, with the
        // handles opened anew, as every try opens them.
        if (error == ERROR_INVALID_HANDLE && !triedAgainOn6) {
          triedAgainOn6 = true;
          return false;
        }
        return error != ERROR_SERVICE_DATABASE_LOCKED;
      },
      timeoutMs, 200);
  if (error != 0) {
    fprintf(stderr, "StartService of %ls failed:%s\n", name.c_str(), attempts.c_str());
  }
  return error;
}

DWORD SendControl(const std::wstring& name, DWORD control, SERVICE_STATUS* status) {
  OpenedService opened = Open(name, SERVICE_ALL_ACCESS);
  if (!opened.service) return opened.error;
  SERVICE_STATUS local = {};
  // ControlService needs somewhere to write the status, so local serves when the caller wants
  // none.
  if (!ControlService(opened.service.get(), control, status != nullptr ? status : &local)) return GetLastError();
  return 0;
}

std::optional<ServiceConfig> QueryConfig(const std::wstring& name, DWORD* error) {
  OpenedService opened = Open(name, SERVICE_QUERY_CONFIG);
  if (!opened.service) {
    if (error != nullptr) *error = opened.error;
    return std::nullopt;
  }
  DWORD needed = 0;
  // This call is meant to fail: with no buffer it only reports the size needed. If that stays 0,
  // the failure was a different one and its error is returned.
  QueryServiceConfigW(opened.service.get(), nullptr, 0, &needed);
  if (needed == 0) {
    if (error != nullptr) *error = GetLastError();
    return std::nullopt;
  }
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(opened.service.get(), config, needed, &needed)) {
    if (error != nullptr) *error = GetLastError();
    return std::nullopt;
  }
  // The strings are copied because config's pointers lead into buffer, which ends with this
  // function.
  ServiceConfig out;
  out.serviceType = config->dwServiceType;
  out.startType = config->dwStartType;
  out.errorControl = config->dwErrorControl;
  if (config->lpBinaryPathName) out.binaryPath = config->lpBinaryPathName;
  if (config->lpServiceStartName) out.account = config->lpServiceStartName;
  if (config->lpDisplayName) out.displayName = config->lpDisplayName;
  return out;
}

bool SetPreshutdownTimeout(const std::wstring& name, DWORD timeoutMs) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  UniqueScHandle service(OpenServiceW(scm.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
  if (!service) return false;
  SERVICE_PRESHUTDOWN_INFO info = {timeoutMs};
  return ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info) != FALSE;
}

bool TerminateServiceProcess(const std::wstring& name) {
  std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(name);
  // A stopped service has process id 0, so there is nothing to kill.
  if (!status || status->dwProcessId == 0) return false;
  // SYNCHRONIZE is what allows the wait below; PROCESS_TERMINATE alone would not.
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status->dwProcessId));
  if (!process) return false;
  TerminateProcess(process.get(), ERROR_PROCESS_ABORTED);
  WaitForSingleObject(process.get(), 10000);
  return true;
}

void RemoveService(const std::wstring& name) {
  if (std::optional<SERVICE_STATUS_PROCESS> first = QueryStatus(name)) {
    SERVICE_STATUS_PROCESS status = *first;
    // A start in progress refuses STOP: let it end first.
    PollUntil(
        [&] {
          if (std::optional<SERVICE_STATUS_PROCESS> now = QueryStatus(name)) status = *now;
          return status.dwCurrentState != SERVICE_START_PENDING;
        },
        kPollBoundMs, kPollMs);
    if (status.dwCurrentState != SERVICE_STOPPED &&
        (SendControl(name, SERVICE_CONTROL_STOP) != 0 || !WaitForState(name, SERVICE_STOPPED, 30000))) {
      // Last resort. Wine's SCM does not notice a killed service process: the
      // service stays in its state, and once deleted it stays marked for
      // deletion for the server's life.
      TerminateServiceProcess(name);
      WaitForState(name, SERVICE_STOPPED, 5000);
    }
  }
  {
    OpenedService opened = Open(name, DELETE);
    if (opened.service) DeleteService(opened.service.get());
  }
  if (!PollUntil([&] { return !ServiceExists(name); }, kPollBoundMs, kPollMs)) {
    // Wine's SCM now and then keeps a deleted service listed: said, so that a
    // case that meets the name later is not a mystery.
    fprintf(stderr, "%ls: still listed %lu ms after its deletion; left as it is\n", name.c_str(),
            static_cast<unsigned long>(kPollBoundMs));
  }
  DeleteEventLogKey(name);
}

std::optional<DWORD> ReadRegDword(HKEY root, const std::wstring& subKey, const std::wstring& value) {
  DWORD data = 0;
  DWORD size = sizeof(data);
  DWORD type = 0;
  // Any type is let through and checked afterwards, so four bytes of REG_BINARY are not taken for
  // a number. A value larger than data makes the call itself fail.
  if (RegGetValueW(root, subKey.c_str(), value.c_str(), RRF_RT_ANY, &type, &data, &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return data;
}

std::optional<std::wstring> ReadRegString(HKEY root, const std::wstring& subKey, const std::wstring& value,
                                          DWORD* type) {
  UniqueHKey key;
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return std::nullopt;
  DWORD valueType = 0;
  DWORD size = 0;
  // This first query gets only the type and the size in bytes, which sets the length of the
  // buffer.
  if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS ||
      (valueType != REG_SZ && valueType != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // Raw read, without expanding REG_EXPAND_SZ: the stored text is what counts.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &valueType, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != nullptr) *type = valueType;
  // Stored text may lack its terminator, so the buffer has one zeroed element more: "ab" stored as
  // 4 bytes gets 3 elements. The copy stops at the first zero.
  return std::wstring(buffer.data());
}

bool RegKeyExists(HKEY root, const std::wstring& subKey) {
  UniqueHKey key;
  return RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

bool PrepareConsoleDispatcherFailure() {
  UniqueHKey key;
  // Opens the key if it exists already, so a repeated call works as well.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ServiceCurrent", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD value = 1000;
  // The null name means the key's default value; an earlier one is overwritten.
  return RegSetValueExW(key.get(), nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
         ERROR_SUCCESS;
}

}  // namespace orvotest
