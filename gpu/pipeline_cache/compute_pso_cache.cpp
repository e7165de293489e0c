/*
 * Keeps a fixed table of pipeline blobs in memory and wraps pipeline creation around it.
 * CreateWith is the main path: it looks the key up, tries a creation with the copied blob, drops
 * the entry if that fails, then creates without a blob and stores the new one. The table and its
 * counters share one lock, which is held while they are searched or changed but not during creator
 * calls. Other threads can therefore change the table between those steps, which is why entries
 * carry serials.
 */
#include "gpu/pipeline_cache/compute_pso_cache.h"

#include <cstring>
#include <new>

namespace qvn {

namespace {

bool CopyBytes(const void* data, size_t size, PsoBytes* out) {
  out->data.reset(new (std::nothrow) uint8_t[size]);
  if (!out->data) return false;
  std::memcpy(out->data.get(), data, size);
  out->size = size;
  return true;
}

bool SameBytes(const PsoBytes& stored, const void* data, size_t size) {
  return stored.size == size && (size == 0 || std::memcmp(stored.data.get(), data, size) == 0);
}

uint64_t EntryBytes(const ComputePsoCacheEntry& entry) {
  return entry.shader.size + entry.root_signature.size + entry.blob.size;
}

}  // namespace

bool ComputePsoKeyWithinLimits(const ComputePsoKey& key) {
  return key.shader != nullptr && key.shader_size >= 1 && key.shader_size <= kComputePsoMaxShaderBytes &&
         key.root_signature != nullptr && key.root_signature_size >= 1 &&
         key.root_signature_size <= kComputePsoMaxRootSignatureBytes;
}

bool ComputePsoKeysEqual(const ComputePsoCacheEntry& entry, const ComputePsoKey& key) {
  // An empty slot differs from a stored entry by its blob size of 0, so that test comes first. The
  // integer tests then spare most byte comparisons.
  return entry.blob.size != 0 && entry.luid_low == key.luid_low && entry.luid_high == key.luid_high &&
         entry.node_mask == key.node_mask && entry.flags == key.flags &&
         SameBytes(entry.shader, key.shader, key.shader_size) &&
         SameBytes(entry.root_signature, key.root_signature, key.root_signature_size);
}

bool ComputePsoCache::KeysEqual(const ComputePsoCacheEntry& entry, const ComputePsoKey& key) {
  return ComputePsoKeysEqual(entry, key);
}

void ComputePsoCache::Lock() {
#ifdef _WIN32
  AcquireSRWLockExclusive(&lock_);
#else
  lock_.lock();
#endif
}

void ComputePsoCache::Unlock() {
#ifdef _WIN32
  ReleaseSRWLockExclusive(&lock_);
#else
  lock_.unlock();
#endif
}

bool ComputePsoCache::Lookup(const ComputePsoKey& key, PsoBytes* blob, uint64_t* serial) {
  blob->data.reset();
  blob->size = 0;
  *serial = 0;
  if (!ComputePsoKeyWithinLimits(key)) return false;
  // The copy is allocated under the lock (its size is known only there); an allocation failure
  // counts as a miss.
  bool hit = false;
  Lock();
  for (ComputePsoCacheEntry& entry : entries_) {
    if (!KeysEqual(entry, key)) continue;
    // The caller gets a copy because another thread may evict the entry as soon as the lock is
    // released.
    if (CopyBytes(entry.blob.data.get(), entry.blob.size, blob)) {
      *serial = entry.serial;
      hit = true;
    }
    break;
  }
  if (hit) {
    ++counters_.hits;
  } else {
    ++counters_.misses;
  }
  Unlock();
  return hit;
}

bool ComputePsoCache::Insert(const ComputePsoKey& key, const void* blob, size_t blob_size) {
  if (!ComputePsoKeyWithinLimits(key) || blob == nullptr || blob_size < 1 || blob_size > kComputePsoMaxBlobBytes) {
    return false;
  }
  // With the present limits the sum is at most 1 MiB + 64 KiB + 4 MiB, so the next test matters
  // only if they are raised. The eviction loop below relies on it: it ends only if one entry fits
  // an empty cache.
  const uint64_t size = static_cast<uint64_t>(key.shader_size) + key.root_signature_size + blob_size;
  if (size > kComputePsoMaxTotalBytes) return false;
  // The copies are made before the lock is taken, so a failed allocation leaves the table
  // unchanged.
  ComputePsoCacheEntry fresh;
  if (!CopyBytes(key.shader, key.shader_size, &fresh.shader) ||
      !CopyBytes(key.root_signature, key.root_signature_size, &fresh.root_signature) ||
      !CopyBytes(blob, blob_size, &fresh.blob)) {
    return false;
  }
  fresh.luid_low = key.luid_low;
  fresh.luid_high = key.luid_high;
  fresh.node_mask = key.node_mask;
  fresh.flags = key.flags;

  Lock();
  // kComputePsoCacheEntries means no slot found yet. An equal key is preferred, which keeps keys
  // unique in the table, then an empty slot, then the round-robin victim.
  size_t slot = kComputePsoCacheEntries;
  for (size_t i = 0; i < kComputePsoCacheEntries && slot == kComputePsoCacheEntries; ++i) {
    if (KeysEqual(entries_[i], key)) slot = i;
  }
  for (size_t i = 0; i < kComputePsoCacheEntries && slot == kComputePsoCacheEntries; ++i) {
    if (entries_[i].blob.size == 0) slot = i;
  }
  if (slot == kComputePsoCacheEntries) {
    slot = static_cast<size_t>(counters_.next_victim);
    counters_.next_victim = (counters_.next_victim + 1) % kComputePsoCacheEntries;
  }
  Evict(slot);
  // With 15 MiB stored and a 3 MiB entry coming in, slots are emptied in turn until at most 13 MiB
  // remain. Evict does nothing on empty slots, including the chosen one, so the loop just steps
  // past them.
  while (counters_.total_bytes + size > kComputePsoMaxTotalBytes) {
    Evict(static_cast<size_t>(counters_.next_victim));
    counters_.next_victim = (counters_.next_victim + 1) % kComputePsoCacheEntries;
  }
  // The first serial is 1, which leaves 0 free to mean no entry.
  fresh.serial = ++counters_.last_serial;
  entries_[slot] = std::move(fresh);
  ++counters_.entry_count;
  counters_.total_bytes += size;
  Unlock();
  // The old arrays of the replaced entries were freed under the lock by Evict; nothing is left
  // to free here.
  return true;
}

void ComputePsoCache::Evict(size_t index) {
  if (index >= kComputePsoCacheEntries) return;
  ComputePsoCacheEntry& entry = entries_[index];
  if (entry.blob.size == 0) return;
  counters_.total_bytes -= EntryBytes(entry);
  --counters_.entry_count;
  entry = ComputePsoCacheEntry{};
}

void ComputePsoCache::DropRejected(const ComputePsoKey& key, uint64_t serial) {
  Lock();
  ++counters_.rejected_blobs;
  for (size_t i = 0; i < kComputePsoCacheEntries; ++i) {
    // Since the lookup, another thread may have stored a newer blob under an equal key. Its serial
    // differs, say 8 instead of 7, so that entry stays.
    if (entries_[i].serial == serial && KeysEqual(entries_[i], key)) {
      Evict(i);
      break;
    }
  }
  Unlock();
}

int32_t ComputePsoCache::CreateWith(PsoCreator& creator, ComputePsoKey key, void** pipeline) {
  *pipeline = nullptr;
  const bool have_luid = creator.AdapterLuid(&key.luid_low, &key.luid_high);
  const bool cacheable = have_luid && ComputePsoKeyWithinLimits(key);

  if (cacheable) {
    PsoBytes blob;
    uint64_t serial = 0;
    if (Lookup(key, &blob, &serial)) {
      void* created = nullptr;
      const int32_t hr = creator.Create(blob.data.get(), blob.size, &created);
      if (hr >= 0 && created != nullptr) {
        *pipeline = created;
        return hr;
      }
      if (created != nullptr) creator.ReleasePipeline(created);
      DropRejected(key, serial);
    }
  }

  Lock();
  ++counters_.uncached_creations;
  Unlock();
  void* created = nullptr;
  const int32_t hr = creator.Create(nullptr, 0, &created);
  if (hr < 0 || created == nullptr) {
    if (created != nullptr) creator.ReleasePipeline(created);
    return hr < 0 ? hr : kPsoInvalidArg;
  }
  *pipeline = created;
  if (cacheable) {
    const void* data = nullptr;
    size_t size = 0;
    void* handle = nullptr;
    if (creator.GetCachedBlob(created, &data, &size, &handle) >= 0 && handle != nullptr) {
      // Insert copies the bytes, so it has to run before ReleaseBlob. Its result is ignored
      // because the pipeline already exists.
      if (data != nullptr) Insert(key, data, size);
      creator.ReleaseBlob(handle);
    }
  }
  return hr;
}

ComputePsoCacheCounters ComputePsoCache::Counters() {
  Lock();
  const ComputePsoCacheCounters copy = counters_;
  Unlock();
  return copy;
}

uint64_t ComputePsoCache::EntrySerial(size_t index) {
  if (index >= kComputePsoCacheEntries) return 0;
  Lock();
  const uint64_t serial = entries_[index].blob.size != 0 ? entries_[index].serial : 0;
  Unlock();
  return serial;
}

}  // namespace qvn
