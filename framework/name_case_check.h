#pragma once
// The SCM finds service names without regard to letter case, kernel objects
// with regard to it: versions that differ only in case would be one service
// and two sets of events.
#include <windows.h>

#include <stddef.h>

// True when the SCM of hSCM holds a service whose name equals pszName but for
// letter case (another installation's: "2.0A" against "2.0a"), with that name
// in pszRegistered. It asks the SCM for the one name (its display name, and
// the key of that display name, as registered); only an SCM that cannot answer
// those is enumerated. False when there is none, or when the SCM cannot be asked.
// pwszDisplayName, when not null or empty, is the display name of the service
// opened by pszName, as its configuration gives it: the SCM is then asked once,
// and not at all when it is pszName in pszName's letter case (the display name
// every installation registers).
[[nodiscard]] bool IsNameTakenInAnotherCase(SC_HANDLE hSCM, const char* pszName, const wchar_t* pwszDisplayName,
                                            char* pszRegistered, size_t cbRegistered);
