#pragma once
// Text for an operator's eyes, as it is: a console is written in UTF-16
// (WriteConsoleW), so a path under "C:\adv\c09 日本" shows as such whatever the
// console's code page; redirected output (a pipe, a file) gets UTF-8.
#include <windows.h>

#include <stdio.h>

// Writes pwszText to pStream (stdout or stderr), after what the stream holds.
void WriteConsoleText(FILE* pStream, const wchar_t* pwszText);

// Formats into a bounded buffer and writes it as WriteConsoleText does; a text
// longer than the buffer is cut.
void PrintConsoleText(FILE* pStream, const wchar_t* pwszFormat, ...);

// ANSI text of the program's own (service names, fixed texts) made wide.
void AnsiToWideCut(const char* pszSource, wchar_t* pwszDest, size_t cchDest);
