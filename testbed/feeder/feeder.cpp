// The external feeder as far as the video status block goes: another process that opens the
// block of a given process id, reads it and posts pass-count requests.
//
// qvn_feeder.exe <pid> <step>...; steps: read | post:<n> (request sequence = publish + 1) |
// post-stale:<n> (request sequence = publish) | absent (the block must not exist)
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testbed/feeder/feeder_common.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  const unsigned long pid = wcstoul(argv[1], nullptr, 10);
  wchar_t name[128];
  swprintf(name, 128, L"Local\\Quorvane.VideoStatus.%lu", pid);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr) {
    const DWORD error = GetLastError();
    for (int i = 2; i < argc; ++i) {
      if (std::wstring(argv[i]) == L"absent") {
        OutLine("feeder: absent error=%lu", error);
        return 0;
      }
    }
    OutLine("feeder: open failed error=%lu", error);
    return 1;
  }
  auto* words = static_cast<uint32_t*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 64));
  if (words == nullptr) return 1;
  auto word = [&](int i) { return std::atomic_ref<uint32_t>(words[i]); };
  for (int i = 2; i < argc; ++i) {
    const std::wstring step = argv[i];
    const size_t colon = step.find(L':');
    const std::wstring verb = step.substr(0, colon);
    const uint32_t n = colon == std::wstring::npos ? 0 : wcstoul(step.c_str() + colon + 1, nullptr, 0);
    if (verb == L"read") {
      char tag[5] = {};
      memcpy(tag, words, 4);
      OutLine("feeder: tag=%s version=%u pid=%u size=%u state=%u publish=%u requested=%u completed=%u success=%u "
              "failure=%u ngx=%d decode=%d request=%u request_seq=%u ack=%u status=%u",
              tag, word(1).load(), word(2).load(), word(3).load(), word(4).load(), word(5).load(), word(6).load(),
              word(7).load(), word(8).load(), word(9).load(), static_cast<int>(word(10).load()),
              static_cast<int>(word(11).load()), word(12).load(), word(13).load(), word(14).load(), word(15).load());
    } else if (verb == L"post" || verb == L"post-stale") {
      word(12).store(n);
      word(13).store(word(5).load() + (verb == L"post" ? 1u : 0u));
    } else if (verb == L"absent") {
      OutLine("feeder: present");
      return 1;
    }
  }
  UnmapViewOfFile(words);
  CloseHandle(mapping);
  return 0;
}
