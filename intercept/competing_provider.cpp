#include "intercept/competing_provider.h"

#include <windows.h>

#include "host/log.h"
#include "intercept/hook_mode.h"
#include "intercept/module_load_reports.h"

namespace qvn {

std::atomic<uint32_t> FeederTransport{0};
std::atomic<uint32_t> LatchedCompetingProvider{0};

namespace {

std::atomic<uint32_t> g_feeder_transport_logged{0};
// 0 nothing to report, 1 a provider was latched and the message is pending, 2 written.
std::atomic<uint32_t> g_block_message_state{0};

uint32_t Latch(uint32_t id) {
  uint32_t expected = 0;
  if (LatchedCompetingProvider.compare_exchange_strong(expected, id)) {
    uint32_t no_message = 0;
    g_block_message_state.compare_exchange_strong(no_message, 1);
    return id;
  }
  return expected;
}

// [text, end) equals the lower-case ASCII text, letters A to Z compared without case.
bool EqualsAsciiNoCase(const wchar_t* text, const wchar_t* end, const wchar_t* ascii) {
  for (; *ascii != 0; ++text, ++ascii) {
    if (text == end) return false;
    wchar_t c = *text;
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
    if (c != *ascii) return false;
  }
  return text == end;
}

}  // namespace

uint32_t FeederTransportBits(bool feeder_module_loaded, const wchar_t* image_path, uint32_t length) {
  uint32_t bits = feeder_module_loaded ? 1u : 0u;
  if (image_path == nullptr || length == 0 || length >= kFeederImagePathCapacity) return bits;
  const wchar_t* name = image_path;
  for (const wchar_t* p = image_path; p < image_path + length; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  if (EqualsAsciiNoCase(name, image_path + length, L"dlss5-feed-host64.exe")) bits |= 2;
  return bits;
}

namespace {

// Under Wine a module lookup by a name that is not loaded searches the DLL path on disk (about
// three milliseconds), and the video status block asks for the transport twice in every neural
// frame. So, once the loader's DLL notifications are known to arrive, the answer "not loaded" is
// kept until the loader reports its next load: the word holds the count of load reports at which
// it was taken. "Loaded" is looked up every time (the module may leave).
KeptAbsentModuleLookup g_feeder_module{L"dlss5-feed.addon64"};

bool FeederModuleLoaded() { return g_feeder_module.Loaded(); }

// The host bit of the process's image, whose path does not change while the process lives: asked
// once (bit 31 marks a taken answer).
std::atomic<uint32_t> g_image_bits{0};

uint32_t ImageTransportBits() {
  const uint32_t kept = g_image_bits.load(std::memory_order_acquire);
  if (kept != 0) return kept & ~0x80000000u;
  wchar_t path[kFeederImagePathCapacity];
  const DWORD length = GetModuleFileNameW(nullptr, path, kFeederImagePathCapacity);
  const uint32_t bits = FeederTransportBits(false, path, length);
  if (length != 0) g_image_bits.store(bits | 0x80000000u, std::memory_order_release);
  return bits;
}

}  // namespace

uint32_t DetectFeederTransport() { return (FeederModuleLoaded() ? 1u : 0u) | ImageTransportBits(); }

void EnableFeederModuleLookupCache(bool enabled) {
  ModuleLoadReportsArrive.store(enabled ? 1 : 0, std::memory_order_release);
}

void NoteModuleLoadReport() { ModuleLoadReportCount.fetch_add(1, std::memory_order_acq_rel); }

uint32_t RecordFeederTransport() {
  const uint32_t bits = MergeFeederTransport(DetectFeederTransport());
  for (uint32_t bit : {1u, 2u}) {
    if ((bits & bit) == 0) continue;
    uint32_t logged = g_feeder_transport_logged.load();
    bool claimed = false;
    while ((logged & bit) == 0 && !(claimed = g_feeder_transport_logged.compare_exchange_weak(logged, logged | bit))) {
    }
    if (!claimed) continue;
    if (bit == 1) {
      WriteLogLine("compatibility transport detected: dlss5-feed.addon64; synthetic DLSS guides are allowed");
    } else {
      WriteLogLine("compatibility transport detected: dlss5-feed-host64.exe; x86-to-x64 host mode is allowed");
    }
  }
  return bits;
}

uint32_t DetectCompetingProvider() {
  const uint32_t latched = LatchedCompetingProvider.load();
  if (latched != 0) return latched;
  uint32_t found = kNoCompetingProvider;
  if (GetModuleHandleW(L"renodx-dlss5.addon64") != nullptr) {
    found = kCompetingProviderDlss5;
  } else if (GetModuleHandleW(L"renodx-dlss.addon64") != nullptr) {
    found = kCompetingProviderDlss;
  }
  if (found == kNoCompetingProvider) return LatchedCompetingProvider.load();
  return Latch(found);
}

uint32_t LatchCompetingProvider(uint32_t id) {
  const uint32_t latched = LatchedCompetingProvider.load();
  if (latched != 0) return latched;
  if (id == kNoCompetingProvider) return kNoCompetingProvider;
  return Latch(id);
}

void ReportCompetingProviderBlock() {
  const uint32_t id = LatchedCompetingProvider.load();
  if (id == kNoCompetingProvider) return;
  uint32_t pending = 1;
  if (!g_block_message_state.compare_exchange_strong(pending, 2)) return;
  const char* name = GetCompetingProviderName(id);
  if (FeederTransport.load() == 0) {
    WriteLogLine(
        "compatibility block: competing neural provider %s is loaded; Quorvane neural work is disabled for this "
        "process; native/provider output remains active; remove it and restart",
        name);
  } else {
    WriteLogLine(
        "compatibility block: DLSS5-Feeder and competing neural provider %s are both loaded; Quorvane replaces that "
        "provider for the Feeder route and cannot co-own its feature-18 calls; keep Feeder, remove %s, and restart",
        name, name);
  }
}

void ResetCompetingProviderStateForTesting() {
  ModuleLoadReportsArrive.store(0);
  ModuleLoadReportCount.fetch_add(1);  // no kept answer survives
  FeederTransport.store(0);
  g_feeder_transport_logged.store(0);
  LatchedCompetingProvider.store(0);
  g_block_message_state.store(0);
}

}  // namespace qvn
