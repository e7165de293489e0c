// Competing neural provider add-ons and the external feeder's transport: the process-wide
// latches that arming, the discovery worker and the loader replacements consult.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// Bit 1: "dlss5-feed.addon64" is loaded; bit 2: the process is "dlss5-feed-host64.exe". Grows only.
extern std::atomic<uint32_t> FeederTransport;
// The latched CompetingProviderId (0 none); latched once for the process.
extern std::atomic<uint32_t> LatchedCompetingProvider;

// The transport bits of the moment; no side effects.
uint32_t DetectFeederTransport();
// Whether the feeder's module is loaded is looked up at every detection until the loader's DLL
// notifications are known to reach NoteModuleLoadReport (enabled = true, once they are
// registered); from then on an answer "not loaded" is kept until the next load report.
void EnableFeederModuleLookupCache(bool enabled);
// The loader loaded a module. Lock-free and constant work: safe in a DLL notification, under the
// loader lock.
void NoteModuleLoadReport();
// The bits DetectFeederTransport derives from what it asked the system: whether the feeder's
// module is loaded, and the process image path with the length GetModuleFileNameW returned into
// a buffer of kFeederImagePathCapacity characters (0 on failure, the capacity when truncated:
// then bit 1 alone).
constexpr uint32_t kFeederImagePathCapacity = 260;
uint32_t FeederTransportBits(bool feeder_module_loaded, const wchar_t* image_path, uint32_t length);
// ORs the bits into FeederTransport by compare-and-swap; returns the accumulated bits.
inline uint32_t MergeFeederTransport(uint32_t detected) {
  uint32_t bits = FeederTransport.load();
  while ((bits | detected) != bits && !FeederTransport.compare_exchange_weak(bits, bits | detected)) {
  }
  return bits | detected;
}
// ORs the current bits into FeederTransport, logs each new bit once, returns the accumulated bits.
uint32_t RecordFeederTransport();
// The latched provider, else a fresh check of the loaded modules that latches what it finds.
uint32_t DetectCompetingProvider();
// Latches `id` (from a just-loaded module's name) unless one is latched; returns the latched id.
uint32_t LatchCompetingProvider(uint32_t id);
// Writes the block message once, after a provider was latched.
void ReportCompetingProviderBlock();
// Tests only: the transport, its logged bits, the latched provider and the message state back at 0,
// the feeder module lookup cache off.
void ResetCompetingProviderStateForTesting();

}  // namespace qvn
