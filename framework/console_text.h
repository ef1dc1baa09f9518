#pragma once
// Text for an operator's eyes, as it is: a console is written in UTF-16
// (WriteConsoleW), so a path under "C:\adv\c09 日本" shows as such whatever the
// console's code page; redirected output (a pipe, a file) gets UTF-8, or, for
// what a batch file reads, its code page where that holds the text.
#include <windows.h>

#include "ansi_text.h"

#include <stdio.h>

// How text reaches redirected output.
enum class RedirectedText {
  kUtf8,
  // The code page a batch file's "for /f" reads it in: the console's output
  // code page, or the ANSI code page without a console; UTF-8 for a text that
  // code page cannot hold whole.
  kCodePageWhereItFits,
};

// Writes pwszText to pStream (stdout or stderr), after what the stream holds.
void WriteConsoleText(FILE* pStream, const wchar_t* pwszText, RedirectedText eRedirected = RedirectedText::kUtf8);

// Formats into a bounded buffer and writes it as WriteConsoleText does; a text
// longer than the buffer is cut.
void PrintConsoleText(FILE* pStream, const wchar_t* pwszFormat, ...);
void PrintConsoleTextAs(FILE* pStream, RedirectedText eRedirected, const wchar_t* pwszFormat, ...);

// The lines of one answer, for redirected output written to their stream
// (stdout or stderr) in one write when it ends, or when it is full: each write
// is a round trip to the system, and a reader gets the same bytes as from one
// write a line. Each line is converted on its own, as WriteConsoleText does;
// a console is written a line at a time.
class ConsoleTextBatch {
 public:
  ConsoleTextBatch(FILE* pStream, RedirectedText eRedirected);
  ~ConsoleTextBatch();
  ConsoleTextBatch(const ConsoleTextBatch&) = delete;
  ConsoleTextBatch& operator=(const ConsoleTextBatch&) = delete;

  // Formats into a bounded line (a longer one is cut) and adds it.
  void Print(const wchar_t* pwszFormat, ...);
  void Flush();

 private:
  FILE* m_pStream;
  RedirectedText m_eRedirected;
  bool m_bConsole;
  size_t m_cbUsed = 0;
  char m_abBytes[16384];
};
