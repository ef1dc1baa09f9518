/*
 * Passes the base name to the given lookup function and sorts its answer by status, leaving a
 * terminated string in every case.
 */
#include "service_name.h"

#include <string.h>

ServiceNameStatus GetServiceNameOfInstallation(PfnGetRegKeyNameByVersion pfnGetRegKeyName,
                                               char (&szServiceName)[kServiceNameBufferBytes]) {
  char szBaseName[kServiceNameBufferBytes] = {};
  memset(szServiceName, 0, sizeof(szServiceName));
  // The size includes the NUL: 13 bytes for 12 characters.
  memcpy(szBaseName, kServiceBaseName, sizeof(kServiceBaseName));
  if (pfnGetRegKeyName == nullptr || !pfnGetRegKeyName(szBaseName, szServiceName, sizeof(szServiceName))) {
    memset(szServiceName, 0, sizeof(szServiceName));
    return ServiceNameStatus::kNoName;
  }
  // A library that wrote no NUL gave no name.
  if (memchr(szServiceName, '\0', sizeof(szServiceName)) == nullptr) {
    memset(szServiceName, 0, sizeof(szServiceName));
    return ServiceNameStatus::kNoName;
  }
  // The NUL found above keeps strlen inside the buffer; exactly kMaxServiceNameChars still passes.
  return strlen(szServiceName) > kMaxServiceNameChars ? ServiceNameStatus::kTooLong : ServiceNameStatus::kOk;
}
