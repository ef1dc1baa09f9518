// Writes, or checks, the rights table of docs/OPERATING.md from the verbs'
// table: the build target operating_rights writes it, a CTest entry checks it.
// Usage: verb_rights_doc write|check <OPERATING.md>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "verb_table.h"

namespace {

constexpr char kBegin[] = "<!-- verb rights: written from kVerbs -->\n";
constexpr char kEnd[] = "<!-- end of verb rights -->";

using RightNames = std::vector<std::pair<DWORD, const char*>>;

std::string NamesOf(DWORD dwMask, const RightNames& names) {
  std::string text;
  for (const auto& [dwBit, pszName] : names) {
    if ((dwMask & dwBit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += pszName;
  }
  return text.empty() ? "none" : text;
}

std::string RightsTable() {
  const RightNames scm = {{SC_MANAGER_CONNECT, "connect"},
                          {SC_MANAGER_CREATE_SERVICE, "create service"},
                          {SC_MANAGER_ENUMERATE_SERVICE, "enumerate"},
                          {SC_MANAGER_LOCK, "lock"},
                          {SC_MANAGER_QUERY_LOCK_STATUS, "query lock status"}};
  const RightNames service = {{SERVICE_QUERY_CONFIG, "query config"},
                              {SERVICE_CHANGE_CONFIG, "change config"},
                              {SERVICE_QUERY_STATUS, "query status"},
                              {SERVICE_START, "start"},
                              {SERVICE_STOP, "stop"},
                              {SERVICE_USER_DEFINED_CONTROL, "user control"},
                              {DELETE, "delete"}};
  std::string table = "| Verb | Service Control Manager | Service | What for |\n|---|---|---|---|\n";
  for (const Verb& verb : kVerbs) {
    if (verb.access.dwScm == 0) continue;
    table += std::string("| `") + verb.apszWords[0] + "` | " + NamesOf(verb.access.dwScm, scm) + " | " +
             NamesOf(verb.access.dwService, service) + " | " + verb.access.pszUse + " |\n";
  }
  return table;
}

bool ReadWhole(const char* pszPath, std::string& text) {
  FILE* pFile = fopen(pszPath, "rb");
  if (pFile == nullptr) return false;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pFile)) > 0;) text.append(buffer, n);
  const bool bOk = ferror(pFile) == 0;
  fclose(pFile);
  // A checkout may end its lines with CR LF: the table is compared, and
  // written, with LF alone.
  std::string lf;
  for (char c : text) {
    if (c != '\r') lf += c;
  }
  text.swap(lf);
  return bOk;
}

bool WriteWhole(const char* pszPath, const std::string& text) {
  FILE* pFile = fopen(pszPath, "wb");
  if (pFile == nullptr) return false;
  const bool bWritten = fwrite(text.data(), 1, text.size(), pFile) == text.size();
  return fclose(pFile) == 0 && bWritten;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bWrite = argc == 3 && strcmp(argv[1], "write") == 0;
  if (argc != 3 || (!bWrite && strcmp(argv[1], "check") != 0)) {
    fprintf(stderr, "usage: verb_rights_doc write|check <OPERATING.md>\n");
    return 2;
  }
  std::string text;
  if (!ReadWhole(argv[2], text)) {
    fprintf(stderr, "verb_rights_doc: cannot read %s\n", argv[2]);
    return 1;
  }
  const size_t begin = text.find(kBegin);
  const size_t end = begin == std::string::npos ? begin : text.find(kEnd, begin);
  if (end == std::string::npos) {
    fprintf(stderr, "verb_rights_doc: %s lacks the markers \"%.*s\" and \"%s\"\n", argv[2],
            static_cast<int>(strlen(kBegin) - 1), kBegin, kEnd);
    return 1;
  }
  const size_t from = begin + strlen(kBegin);
  const std::string table = RightsTable();
  if (text.compare(from, end - from, table) == 0) return 0;
  if (!bWrite) {
    fprintf(stderr,
            "verb_rights_doc: the rights table of %s is not the verbs' table; write it with: "
            "cmake --build build/<flavour> --target operating_rights\n",
            argv[2]);
    return 1;
  }
  text.replace(from, end - from, table);
  if (!WriteWhole(argv[2], text)) {
    fprintf(stderr, "verb_rights_doc: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
