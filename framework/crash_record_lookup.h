#pragma once
// What a verb can tell of a service process that crashed: the crash report
// writes its record to the trace log before the process ends, and the verb
// reads it back from there.
#include <windows.h>

#include <stddef.h>

// The size of the file pwszLog now (0 when it cannot be read): where the
// records written from now on begin.
[[nodiscard]] ULONGLONG TraceLogSize(const wchar_t* pwszLog);

// True when a process other than dwOwnPid wrote a crash record to pwszLog
// after byte ullFrom, with the last one's exception and module ("0xC0000005
// in orvocore.dll", as the record has them) in pwszCrash.
[[nodiscard]] bool FindCrashRecordSince(const wchar_t* pwszLog, ULONGLONG ullFrom, DWORD dwOwnPid, wchar_t* pwszCrash,
                                        size_t cchCrash);
