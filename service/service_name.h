#pragma once
// The service name of this installation: the naming library's name for the
// base name "Agent Server". The host, the probe and the benchmark all take it
// from here, so no tool acts on a service other than the host's.
#include <stddef.h>

#include "pradel.h"
#include "service_name_length.h"

// The base-name and service-name buffers handed to the naming library.
constexpr size_t kServiceNameBufferBytes = 100;
constexpr char kServiceBaseName[] = "Agent Server";
// The longest name the service object holds whole (m_szName with its NUL).
constexpr size_t kMaxServiceNameChars = kServiceNameChars - 1;

enum class ServiceNameStatus {
  kOk,
  kNoName,   // the naming library gave 0
  kTooLong,  // more than kMaxServiceNameChars: refused, never cut
};

using PfnGetRegKeyNameByVersion = decltype(&GetRegKeyNameByVersion);

// Asks pfnGetRegKeyName (the installation's GetRegKeyNameByVersion) for the
// name. szServiceName holds it on kOk, and the refused name on kTooLong (for
// the message); it is empty on kNoName.
[[nodiscard]] ServiceNameStatus GetServiceNameOfInstallation(PfnGetRegKeyNameByVersion pfnGetRegKeyName,
                                                             char (&szServiceName)[kServiceNameBufferBytes]);
