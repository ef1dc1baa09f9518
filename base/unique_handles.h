#pragma once
// Move-only owners for Win32 resources. Each closes its resource once, through
// reset() or its destructor, and keeps the caller's last-error value across the
// close, so clean-up never changes the error being reported.
#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::value_type;

  UniqueResource() noexcept = default;
  explicit UniqueResource(value_type value) noexcept : m_value(value) {}
  ~UniqueResource() { reset(); }

  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : m_value(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] value_type get() const noexcept { return m_value; }
  [[nodiscard]] bool valid() const noexcept { return m_value != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] value_type release() noexcept {
    value_type value = m_value;
    m_value = Traits::invalid();
    return value;
  }

  void reset(value_type value = Traits::invalid()) noexcept {
    if (valid()) {
      const DWORD dwLastError = GetLastError();
      Traits::close(m_value);
      SetLastError(dwLastError);
    }
    m_value = value;
  }

  // For out-parameters: closes what is held and gives the slot to fill.
  value_type* put() noexcept {
    reset();
    return &m_value;
  }

 private:
  value_type m_value = Traits::invalid();
};

struct KernelHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};

struct FileHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};

struct ScHandleTraits {
  using value_type = SC_HANDLE;
  static SC_HANDLE invalid() noexcept { return nullptr; }
  static void close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};

struct RegKeyTraits {
  using value_type = HKEY;
  static HKEY invalid() noexcept { return nullptr; }
  static void close(HKEY h) noexcept { RegCloseKey(h); }
};

struct ModuleTraits {
  using value_type = HMODULE;
  static HMODULE invalid() noexcept { return nullptr; }
  static void close(HMODULE h) noexcept { FreeLibrary(h); }
};

struct LocalMemoryTraits {
  using value_type = HLOCAL;
  static HLOCAL invalid() noexcept { return nullptr; }
  static void close(HLOCAL p) noexcept { LocalFree(p); }
};

struct FindHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { FindClose(h); }
};

struct MapViewTraits {
  using value_type = void*;
  static void* invalid() noexcept { return nullptr; }
  static void close(void* p) noexcept { UnmapViewOfFile(p); }
};

// Kernel objects whose "no handle" value is null: events, threads, processes, mappings.
using UniqueHandle = UniqueResource<KernelHandleTraits>;
// CreateFile handles, whose "no handle" value is INVALID_HANDLE_VALUE.
using UniqueFile = UniqueResource<FileHandleTraits>;
// Service Control Manager and service handles. Declare the SCM handle first so
// that the service handle, declared after it, closes before it.
using UniqueScHandle = UniqueResource<ScHandleTraits>;
using UniqueHKey = UniqueResource<RegKeyTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueMapView = UniqueResource<MapViewTraits>;
// Memory from LocalAlloc, and what the system hands out to be freed with LocalFree.
using UniqueLocal = UniqueResource<LocalMemoryTraits>;
// FindFirstFile searches.
using UniqueFind = UniqueResource<FindHandleTraits>;

struct EventSourceTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static void close(HANDLE h) noexcept { DeregisterEventSource(h); }
};

// RegisterEventSourceW handles.
using UniqueEventSource = UniqueResource<EventSourceTraits>;
