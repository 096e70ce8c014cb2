// Stands in for a browser under Wine: appends each of its arguments, one per line in UTF-8, to
// "launches.txt" beside itself, then exits. Put where the program looks for Edge or Chrome, it
// shows which window the program asked for, with which profile folder.
// windows.h must come before shellapi.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(n - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (len == 0 || len == MAX_PATH) return 1;
  std::wstring record(self, len);
  record.erase(record.find_last_of(L'\\') + 1);
  record += L"launches.txt";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  std::FILE* f = _wfopen(record.c_str(), L"ab");
  if (f == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", utf8(argv[i]).c_str());
  std::fclose(f);
  LocalFree(argv);
  return 0;
}
