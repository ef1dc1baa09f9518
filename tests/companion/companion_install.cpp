/*
 * Builds the private folder a test runs in, starts programs from it and turns the files they leave
 * behind into values a test can compare. The folder comes first, then fixtures or the helper go
 * into it, then a DLL is loaded or a process run, and last the log is read as bytes, cut into
 * lines and parsed into records. No state is kept between calls beyond the environment variables
 * and the disk. Problems are mostly recorded as test failures while the function still returns a
 * value.
 */
#include "companion_install.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace companion_test {

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, _countof(value));
  // A value too long for the buffer makes the call return the size it needs, so it reads as
  // missing rather than cut.
  if (length == 0 || length >= _countof(value)) return L"";
  return value;
}

// Call it only while a test runs: outside one, current_test_info() is null.
std::wstring CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  return std::wstring(name.begin(), name.end());  // ASCII
}

std::wstring MakeInstall(const std::wstring& name, const std::vector<std::wstring>& dlls) {
  const std::wstring work = Env(L"ORVO_TEST_WORK");
  const std::wstring dist = Env(L"ORVO_DIST");
  EXPECT_FALSE(work.empty()) << "ORVO_TEST_WORK is not set";
  EXPECT_FALSE(dist.empty()) << "ORVO_DIST is not set";
  const std::wstring folder = work + L"\\" + name;
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  // A parameterized test's name holds '/', which Windows takes as a separator, so several levels
  // may have to be made. A failure does not throw; it shows in the copies below.
  std::filesystem::create_directories(folder, error);
  for (const std::wstring& dll : dlls) {
    EXPECT_TRUE(CopyFileW((dist + L"\\" + dll).c_str(), (folder + L"\\" + dll).c_str(), FALSE))
        << "copy " << Utf8(dll) << " error " << GetLastError();
  }
  return folder;
}

// Goes after MakeInstall, which empties the folder, and before the DLL is loaded, since Windows
// refuses to overwrite a loaded image.
void InstallFixture(const std::wstring& folder, const std::wstring& fixture, const std::wstring& dll) {
  const std::wstring source = Env(L"ORVO_FIXTURES") + L"\\" + fixture + L"\\" + dll;
  EXPECT_TRUE(CopyFileW(source.c_str(), (folder + L"\\" + dll).c_str(), FALSE))
      << "copy " << Utf8(source) << " error " << GetLastError();
}

std::wstring InstallHelper(const std::wstring& folder) {
  const std::wstring target = folder + L"\\companion_helper.exe";
  EXPECT_TRUE(CopyFileW((Env(L"ORVO_TEST_BIN") + L"\\companion_helper.exe").c_str(),
                        target.c_str(), FALSE))
      << "copy companion_helper.exe error " << GetLastError();
  return target;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(file.valid()) << "create " << Utf8(path) << " error " << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                        nullptr));
  ASSERT_EQ(written, bytes.size());
}

void WriteIni(const std::wstring& path, const std::wstring& content) {
  std::string bytes = "\xFF\xFE";
  // Windows wchar_t is already little-endian UTF-16, so the raw bytes match the mark: L"A" is
  // stored as FF FE 41 00.
  bytes.append(reinterpret_cast<const char*>(content.data()), content.size() * sizeof(wchar_t));
  WriteBytes(path, bytes);
}

std::string ReadBytes(const std::wstring& path) {
  // Sharing read, write and delete lets a log be read while its writer still has it open.
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return "";
  std::string bytes;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) {
    bytes.append(chunk, read);
  }
  return bytes;
}

// True for a folder too.
bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Utf8(const std::wstring& text) {
  // WideCharToMultiByte treats a length of zero as an error, so empty text never reaches it.
  if (text.empty()) return "";
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

// "a\r\n\nb\n" gives "a", "" and "b": blank lines count, but the final line end adds no extra one.
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  if (bytes.empty()) return lines;
  EXPECT_EQ(bytes.back(), '\n') << "the last line has no end";
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

namespace {

bool Digits(const std::string& text, size_t from, size_t count) {
  // Checked before indexing, so ParseRecord can probe fixed positions.
  if (from + count > text.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool IsDecimal(const std::string& text) {
  // Digits accepts a count of zero, hence the separate test for empty text.
  return !text.empty() && Digits(text, 0, text.size());
}

}  // namespace

bool ParseRecord(const std::string& line, Record* record) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // Empty fields are kept: "a\t\tb" gives three. A TAB inside the text would make a ninth field
    // and fail the count below.
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 8) return false;
  // Only the shape is checked, not the ranges: month 99 passes.
  const std::string& time = fields[0];
  // YYYY-MM-DD HH:MM:SS.mmm
  const bool timeOk = time.size() == 23 && Digits(time, 0, 4) && time[4] == '-' &&
                      Digits(time, 5, 2) && time[7] == '-' && Digits(time, 8, 2) &&
                      time[10] == ' ' && Digits(time, 11, 2) && time[13] == ':' &&
                      Digits(time, 14, 2) && time[16] == ':' && Digits(time, 17, 2) &&
                      time[19] == '.' && Digits(time, 20, 3);
  const size_t colon = fields[6].rfind(':');
  const bool locationOk = colon != std::string::npos &&
                          (IsDecimal(fields[6].substr(colon + 1)) ||
                           (fields[6].size() > colon + 2 && fields[6][colon + 1] == '-' &&
                            IsDecimal(fields[6].substr(colon + 2))));
  // The level may be any non-empty text, and module, function and text may be empty. On false,
  // *record is left untouched.
  if (!timeOk || !IsDecimal(fields[1]) || !IsDecimal(fields[2]) || fields[3].empty() ||
      !locationOk) {
    return false;
  }
  *record = Record{fields[0], fields[1], fields[2], fields[3],
                   fields[4], fields[5], fields[6], fields[7]};
  return true;
}

std::vector<Record> ReadRecords(const std::wstring& path) {
  std::vector<Record> records;
  for (const std::string& line : Lines(ReadBytes(path))) {
    Record record;
    EXPECT_TRUE(ParseRecord(line, &record)) << "not a whole record: " << line.substr(0, 200);
    // A malformed line still adds a blank record, so indexes keep matching the lines of the file.
    records.push_back(record);
  }
  return records;
}

// The altered search path makes Windows look for the DLL's own dependencies beside it first, so
// they come from the same installation. It needs a full path. A failed load is only recorded;
// callers check loaded().
Library::Library(const std::wstring& path)
    : m_module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
  EXPECT_TRUE(m_module.valid()) << "load " << Utf8(path) << " error " << GetLastError();
}

UniqueHandle StartProcess(const std::wstring& application, const std::wstring& commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::wstring line = commandLine;  // CreateProcessW may write into it
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW " << Utf8(application) << " error " << GetLastError();
    return UniqueHandle();
  }
  // CreateProcessW hands over two handles; the thread's is taken over here because only the
  // process handle is returned.
  UniqueHandle thread(info.hThread);
  return UniqueHandle(info.hProcess);
}

DWORD WaitExitCode(const UniqueHandle& process, DWORD timeoutMs) {
  // StartProcess has already recorded this failure, so it is not reported twice.
  if (!process) return ~0u;
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    ADD_FAILURE() << "a process did not end in " << timeoutMs << " ms";
    return ~0u;
  }
  DWORD code = ~0u;
  // Read only after the wait succeeded, because a running process would report STILL_ACTIVE (259)
  // as its code.
  GetExitCodeProcess(process.get(), &code);
  return code;
}

DWORD RunProcess(const std::wstring& application, const std::wstring& commandLine,
                 DWORD timeoutMs) {
  // The temporary handle lives until the full expression ends, so it stays open throughout the
  // wait.
  return WaitExitCode(StartProcess(application, commandLine), timeoutMs);
}

}  // namespace companion_test
