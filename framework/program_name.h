#pragma once
// The name an operator types for this program, in the lines that tell what to
// run: its module's file name without ".exe", as the process was started.
// The shipped program is orvosrvc; a copy under another name says its own.

// NUL-terminated, alive for the process's life; never empty. Safe from any
// thread.
[[nodiscard]] const char* ProgramNameA();
[[nodiscard]] const wchar_t* ProgramNameW();
