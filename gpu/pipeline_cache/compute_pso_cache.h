// The process-wide compute pipeline-state cache: the driver's cached pipeline blob of every
// compute pipeline the colour codec created, kept in memory and handed back as the CachedPSO of
// the next creation of an equal pipeline, so that later codecs skip the driver's compilation.
//
// This header is platform-neutral: the cache's table, its limits and the creation algorithm run
// against a small creator interface (PsoCreator). The Direct3D 12 entry point
// CreateComputePipelineCached (compute_pso_cache_d3d12.h) adapts the device to it.
//
// Key: adapter LUID, node mask, flags, the program's bytes and the serialised root signature the
// caller names. Limits: program 1 byte to 1 MiB, root signature 1 byte to 64 KiB, cached blob 1
// byte to 4 MiB, one entry and the whole cache at most 16 MiB, 16 entries. Cache trouble never
// fails a creation; it only costs the driver's compilation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace qvn {

constexpr size_t kComputePsoCacheEntries = 16;
constexpr size_t kComputePsoMaxShaderBytes = 1u << 20;
constexpr size_t kComputePsoMaxRootSignatureBytes = 64u << 10;
constexpr size_t kComputePsoMaxBlobBytes = 4u << 20;
constexpr uint64_t kComputePsoMaxTotalBytes = 16u << 20;

constexpr int32_t kPsoInvalidArg = static_cast<int32_t>(0x80070057);

struct ComputePsoKey {
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
  uint32_t node_mask = 0;
  uint32_t flags = 0;
  const void* shader = nullptr;
  size_t shader_size = 0;
  const void* root_signature = nullptr;
  size_t root_signature_size = 0;
};

// Program 1 byte to 1 MiB and root signature 1 byte to 64 KiB, both present.
bool ComputePsoKeyWithinLimits(const ComputePsoKey& key);

// A byte array owned by the cache (new[] / delete[]).
struct PsoBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

struct ComputePsoCacheEntry {
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
  uint32_t node_mask = 0;
  uint32_t flags = 0;
  uint64_t serial = 0;
  PsoBytes shader;
  PsoBytes root_signature;
  PsoBytes blob;  // empty exactly when the entry is empty
};

// The device side of one creation. Each call is made by the cache outside its lock.
class PsoCreator {
 public:
  // The device's adapter LUID; false when it could not be read (then the creation goes on
  // without the cache).
  virtual bool AdapterLuid(uint32_t* low, int32_t* high) = 0;
  // Creates the pipeline with the given CachedPSO (null and 0 for none); *pipeline is set only
  // on success.
  virtual int32_t Create(const void* cached_blob, size_t cached_size, void** pipeline) = 0;
  // The pipeline's cached blob: on success *data/*size describe it until ReleaseBlob(*blob).
  virtual int32_t GetCachedBlob(void* pipeline, const void** data, size_t* size, void** blob) = 0;
  virtual void ReleaseBlob(void* blob) = 0;
  virtual void ReleasePipeline(void* pipeline) = 0;

 protected:
  ~PsoCreator() = default;
};

struct ComputePsoCacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t rejected_blobs = 0;
  uint64_t uncached_creations = 0;
  uint64_t entry_count = 0;
  uint64_t total_bytes = 0;
  uint64_t next_victim = 0;
  uint64_t last_serial = 0;
};

class ComputePsoCache {
 public:
  ComputePsoCache() = default;
  ComputePsoCache(const ComputePsoCache&) = delete;
  ComputePsoCache& operator=(const ComputePsoCache&) = delete;

  // Steps 3 to 6 of a cached creation: the caller has checked the device, the output pointer
  // and that the description carries no CachedPSO of its own. key.luid_* are filled here from
  // the creator. *pipeline receives the created pipeline.
  int32_t CreateWith(PsoCreator& creator, ComputePsoKey key, void** pipeline);

  // A hit copies the blob into *blob and returns the entry's serial; a miss empties *blob and
  // sets *serial to 0. A key outside the limits is a miss.
  bool Lookup(const ComputePsoKey& key, PsoBytes* blob, uint64_t* serial);
  // Stores a copy of the key and blob (see the limits above); false when refused.
  bool Insert(const ComputePsoKey& key, const void* blob, size_t blob_size);
  // Empties one entry; the caller holds the lock.
  void Evict(size_t index);

  ComputePsoCacheCounters Counters();
  // The serial of entry `index` (0 when it is empty).
  uint64_t EntrySerial(size_t index);

 private:
  void Lock();
  void Unlock();
  static bool KeysEqual(const ComputePsoCacheEntry& entry, const ComputePsoKey& key);
  // Empties the entry with this serial if it still holds an equal key; counts a rejected blob.
  void DropRejected(const ComputePsoKey& key, uint64_t serial);

#ifdef _WIN32
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  std::mutex lock_;
#endif
  ComputePsoCacheEntry entries_[kComputePsoCacheEntries];
  ComputePsoCacheCounters counters_;
};

// Two keys are equal when the entry is not empty, the LUID parts, node mask and flags are equal
// and both byte arrays have equal lengths and contents.
bool ComputePsoKeysEqual(const ComputePsoCacheEntry& entry, const ComputePsoKey& key);

}  // namespace qvn
