#pragma once
// Trace records held back: a console verb that monitoring runs every few
// seconds (-status) writes its records only when it fails. Held records are
// kept in memory, in order, and written at once (each with the time of its
// writing) when the verb fails, or at the process's end unless dropped.
#include <stddef.h>

// From now on records are held. Call before the first record.
void HoldTraceRecords();
// The verb went as asked: what is held, and every later record, is dropped.
void DropHeldTraceRecords();
// Writes what is held, and every later record as it comes.
void WriteHeldTraceRecords();

// The one way the host's records go out (TRACE_TEXT): written, held or dropped.
void TraceText(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
               const char* pszText);
// Its wide form beside it (TRACE_TEXT_W), for a text that names a path or an
// account: written through the wide trace operation, held the same way.
void TraceTextW(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
                const wchar_t* pwszText);
