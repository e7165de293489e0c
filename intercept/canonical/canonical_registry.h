// One canonical identity per DXGI factory, Direct3D device, command queue and swapchain, however
// many pointers (host objects, proxies, native interfaces) the object is seen through, plus one
// binding per NGX feature handle naming the canonical device and queue it belongs to.
//
// The registry is a fixed-capacity table: no operation allocates, every scan is bounded (128
// objects times 16 aliases, 64 bindings), and nothing in it holds a reference. Every pointer it
// stores may dangle once its object is gone; pointers are only ever compared.
//
// Locking: the registry is a plain class with no lock of its own. The caller holds
// CanonicalRegistryLock (host/locks.h) around every call, or around a lookup and the registration
// that follows it when the two must be one step. Platform-neutral.
//
// Invariant kept by every operation: a pointer matches at most one live entry of a kind. A merge
// that would overflow the keeping entry's aliases is refused before anything changes, so the two
// entries never end up sharing an alias; removal clears the whole entry, so a later object at the
// same address is registered afresh with a new id.
#pragma once

#include <cstdint>

namespace qvn {

// CanonicalObjectKind.
using CanonicalObjectKind = uint32_t;
constexpr CanonicalObjectKind kCanonicalNoKind = 0;  // refused
constexpr CanonicalObjectKind kCanonicalFactory = 1;
constexpr CanonicalObjectKind kCanonicalDevice = 2;
constexpr CanonicalObjectKind kCanonicalQueue = 3;
constexpr CanonicalObjectKind kCanonicalSwapchain = 4;

// CanonicalObjectFlags, accumulated by OR.
enum CanonicalObjectFlags : uint32_t {
  kCanonicalFlagUnwrapped = 1,         // native identity reached through at least one wrapper layer
  kCanonicalFlagStreamlinePath = 2,    // that unwrapping went through the Streamline path
  kCanonicalFlagHostEvent = 4,         // seen through a host lifetime or present event
  kCanonicalFlagPresent = 8,           // seen at a Present
  kCanonicalFlagPresent1 = 16,         // seen at a Present1, or the second flag of a created swapchain
};

// Feature binding flag bits.
constexpr uint32_t kBindingFlagFirstSeenAtEvaluate = 1;

// Result codes of the registry operations.
constexpr uint32_t kCanonicalDone = 0;
constexpr uint32_t kCanonicalBadRequest = 1;     // also: merge of entries not both live or of one kind
constexpr uint32_t kCanonicalTableFull = 2;
constexpr uint32_t kCanonicalAliasOverflow = 3;  // an object would get more than 16 aliases
constexpr uint32_t kCanonicalParentConflict = 4; // done; the recorded parent stays, conflict counted
constexpr uint32_t kCanonicalNotFound = 5;       // removal found nothing
constexpr uint32_t kCanonicalBindingCreated = 5; // ObserveFeatureBinding had to create the binding

constexpr uint32_t kCanonicalObjectCapacity = 128;
constexpr uint32_t kCanonicalAliasCapacity = 16;
constexpr uint32_t kFeatureBindingCapacity = 64;

struct CanonicalObjectEntry {
  uint64_t id;                        // never 0 while live
  CanonicalObjectKind kind;
  const void* native_identity;        // IUnknown identity of the innermost native object
  const void* native_interface;       // innermost native object's interface of the kind's type
  uint64_t device_id;                 // parent device, 0 when none
  uint64_t queue_id;                  // parent queue, 0 when none
  uint32_t queue_type;                // queues: 1 direct, 2 compute, 3 copy, 0 other
  uint64_t window;                    // swapchains: output window handle
  uint32_t flags;                     // CanonicalObjectFlags
  uint32_t alias_count;               // 0 to 16
  uint8_t live;
  const void* latest_pointer;         // last raw pointer given
  const void* first_pointer;          // first raw pointer given
  uint64_t factory_id;                // parent factory, 0 when none
  uint32_t width;                     // swapchains: back-buffer size, DXGI format, buffer count
  uint32_t height;
  uint32_t format;
  uint32_t buffer_count;
  const void* aliases[kCanonicalAliasCapacity];  // every distinct pointer the object was seen through
};

struct FeatureBindingEntry {
  uint64_t binding_id;                // never 0 while live; same counter as object ids
  uint32_t provider_number;           // provider slot + 1, never 0
  const void* handle;                 // NGX feature handle; with the provider number, the key
  uint64_t device_id;                 // canonical device, 0 when not found
  uint64_t queue_id;                  // canonical queue, 0 when not found
  int32_t feature_type;               // NGX feature id at creation; 0 when first seen at an evaluate
  uint32_t thread;                    // creating thread id; 0 when first seen at an evaluate
  uint64_t observations;              // evaluates that observed the binding
  uint32_t flags;                     // kBindingFlagFirstSeenAtEvaluate
  uint8_t live;
};

// A zero-filled registry is a valid empty one: a counter reading 0 hands out id 1 and moves to 2,
// exactly as a counter reading 1 does.
struct CanonicalRegistry {
  CanonicalObjectEntry objects[kCanonicalObjectCapacity];
  FeatureBindingEntry bindings[kFeatureBindingCapacity];
  uint64_t next_id;
  uint32_t conflict_count;
  uint64_t last_device_id;
  uint64_t last_queue_id;
  uint64_t last_swapchain_id;
  uint64_t last_binding_id;
  // Raised by every change of the object entries or the last object ids (a new entry, an alias,
  // a field, a parent id, a merge, a removal, a conflict counted); the bindings do not raise it.
  // An equal value means that registering a request again that was registered at that value
  // changes nothing and answers the same. Never lowered, also not by InitCanonicalRegistry.
  uint64_t generation;
};

// The key pointer, native identity, native interface and raw pointer are the match pointers.
struct CanonicalObjectRequest {
  CanonicalObjectKind kind;
  const void* key_pointer;            // the pointer the caller saw the object through
  const void* native_identity;
  const void* native_interface;
  const void* device_pointer;         // parent device key, may be null
  const void* queue_pointer;          // parent queue key, may be null
  uint32_t queue_type;
  uint64_t window;
  uint32_t flags;
  const void* raw_pointer;
  const void* factory_pointer;        // parent factory key, may be null
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t buffer_count;
};

struct FeatureBindingRequest {
  uint32_t provider_number;
  const void* handle;
  const void* device_pointer;         // may be null
  const void* queue_pointer;          // may be null
  int32_t feature_type;
  uint32_t thread;
};

struct CanonicalRegistryStats {
  uint32_t live_factories;
  uint32_t live_devices;
  uint32_t live_queues;
  uint32_t live_swapchains;
  uint32_t live_bindings;
  uint32_t distinct_provider_numbers;  // among live bindings
  uint32_t bindings_with_device;       // live bindings with a device id
  uint32_t conflict_count;
  uint64_t last_device_id;
  uint64_t last_queue_id;
  uint64_t last_swapchain_id;
  uint64_t last_binding_id;
};

// The process's registry: zero-filled at load (valid as it stands), never torn down.
extern CanonicalRegistry ProcessCanonicalRegistry;

// Every entry and binding free and zero, next id 1, conflict count 0, last ids 0; the generation
// moves on.
void InitCanonicalRegistry(CanonicalRegistry& registry);

// Id of the first live entry of the kind whose native identity, native interface or an alias is
// the pointer; 0 for kind 0, a null pointer or no match.
uint64_t FindCanonicalId(const CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer);

// Register-or-merge. *out_id (optional) is 0 unless the result is 0 or 4, then the entry's id.
uint32_t RegisterCanonicalObject(CanonicalRegistry& registry, const CanonicalObjectRequest& request,
                                 uint64_t* out_id);

// Folds the live entry `other_id` into the live entry `keep_id` of the same kind and re-points
// every parent id, binding and last id that named `other_id`. 0 (same entry or done), 1 (not both
// live or kinds differ), 3 (the aliases together exceed 16: nothing changes, both stay live) or 4
// (done, but a parent id conflicted: keep's stays and the conflict count is raised).
uint32_t MergeCanonicalEntries(CanonicalRegistry& registry, uint64_t keep_id, uint64_t other_id);

// Frees the live entry of the kind that the pointer matches. 0, or 5 for kind 0, a null pointer or
// no match. Parent ids and bindings that name the removed id keep it.
uint32_t RemoveCanonicalObject(CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer);

// Drops the pointer from the aliases of every live entry of the kind where it is only an alias
// (not the native identity or interface): the pointer named another object that is gone (a
// command list a device was reached through), and must not tie a later object at the same
// address to this entry. The entry itself stays. 0, or 5 when no entry had that alias.
uint32_t RemoveCanonicalAlias(CanonicalRegistry& registry, CanonicalObjectKind kind, const void* pointer);

// Find-or-create of a binding at feature creation: 0, 1 or 2. *out_id (optional) is 0 unless 0.
uint32_t RegisterFeatureBinding(CanonicalRegistry& registry, const FeatureBindingRequest& request,
                                uint64_t* out_id);

// The same at an evaluate: 0, 1, 2, 4 (device or queue conflict) or 5 (created here).
// *out_id (optional) is the binding's id on 0, 4 and 5, else 0; *out_feature_type (optional)
// receives the binding's feature type on those results (untouched otherwise).
uint32_t ObserveFeatureBinding(CanonicalRegistry& registry, uint32_t provider_number, const void* handle,
                               const void* device_pointer, const void* queue_pointer, uint64_t* out_id,
                               int32_t* out_feature_type = nullptr);

// Copies the live binding with that id; false for id 0 or none.
bool FindFeatureBindingById(const CanonicalRegistry& registry, uint64_t binding_id, FeatureBindingEntry* out);

// Frees the live binding with that key: 0, or 5 when there is none.
uint32_t RemoveFeatureBinding(CanonicalRegistry& registry, uint32_t provider_number, const void* handle);

void GetCanonicalRegistryStats(const CanonicalRegistry& registry, CanonicalRegistryStats* out);

}  // namespace qvn
