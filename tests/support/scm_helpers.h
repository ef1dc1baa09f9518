#pragma once
// The Service Control Manager and the registry as tests see them.
#include <windows.h>

#include <optional>
#include <string>

namespace orvotest {

// The event-log source key of a service name, under HKLM.
std::wstring EventLogKey(const std::wstring& serviceName);

bool ServiceExists(const std::wstring& name);

// The service's status; nothing (and *error set) when it cannot be queried.
std::optional<SERVICE_STATUS_PROCESS> QueryStatus(const std::wstring& name, DWORD* error = nullptr);

// Waits until the service is in state; gives the last status seen in *last.
bool WaitForState(const std::wstring& name, DWORD state, DWORD timeoutMs = 30000,
                  SERVICE_STATUS_PROCESS* last = nullptr);

// StartServiceW, tried again while another start holds the database (1055),
// once more on 6 (each try opens its handles anew), and on Wine's 1359 once the
// service has stopped. 0, or the error of the last try; a start that gives up
// prints its tries on standard error.
DWORD StartServiceRetrying(const std::wstring& name, DWORD timeoutMs = 30000);

// ControlService; 0 or its error. The status it gives back goes to *status.
DWORD SendControl(const std::wstring& name, DWORD control, SERVICE_STATUS* status = nullptr);

struct ServiceConfig {
  DWORD serviceType = 0;
  DWORD startType = 0;
  DWORD errorControl = 0;
  std::wstring binaryPath;
  std::wstring account;
  std::wstring displayName;
};
std::optional<ServiceConfig> QueryConfig(const std::wstring& name, DWORD* error = nullptr);

// Kills the service's process (stuck services); true when there was one.
bool TerminateServiceProcess(const std::wstring& name);

// Sets the service's preshutdown timeout through the SCM (which a running SCM
// sees, unlike the registry value); false, with the last error, when refused.
bool SetPreshutdownTimeout(const std::wstring& name, DWORD timeoutMs);

// Lets a start in progress end, stops the service (killing it when it will
// not stop), deletes it, waits
// until the SCM has forgotten it (saying so on standard error when it has not
// after kPollBoundMs) and removes its event-log key. Harmless when
// nothing of it exists.
void RemoveService(const std::wstring& name);

// Registry values under root\subKey; nothing when the key or value is missing
// or of another type. *type receives the value's type.
std::optional<DWORD> ReadRegDword(HKEY root, const std::wstring& subKey, const std::wstring& value);
std::optional<std::wstring> ReadRegString(HKEY root, const std::wstring& subKey, const std::wstring& value,
                                          DWORD* type = nullptr);
bool RegKeyExists(HKEY root, const std::wstring& subKey);

// Makes the next console call of StartServiceCtrlDispatcher fail at once with
// 1063 instead of after 10 s (Wine picks its control pipe by this number).
// Only while no service start is in progress: from a LOCKS scm program, whose
// cases run one after another in a Wine prefix of its own.
bool PrepareConsoleDispatcherFailure();

// Removes a service (see RemoveService) when it goes out of scope, also when
// the test failed half way.
class ServiceGuard {
 public:
  explicit ServiceGuard(std::wstring name) : m_name(std::move(name)) {}
  ~ServiceGuard() { RemoveService(m_name); }
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;
  const std::wstring& Name() const { return m_name; }

 private:
  std::wstring m_name;
};

}  // namespace orvotest
