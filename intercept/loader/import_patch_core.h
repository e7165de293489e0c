// In-place patching of a module's loader imports, and the rules that decide which modules may be
// patched. Platform-neutral: the image is read straight from memory (a mapped module, or a test's
// buffer), every read is checked against the mapped size, and page protection and the lock that
// serialises patching come in through an ImportPatchPort.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercept/hook_mode.h"

namespace qvn {

enum class ImportPatchKind : uint32_t {
  normal = 0,  // GetProcAddress and the four LoadLibrary names
  vulkan = 1,  // GetProcAddress only
};

// What the rules need to know of one module; the Windows layer gathers it.
struct ImportPatchCandidate {
  ImportPatchKind kind;
  HookMode hook_mode;           // the effective mode
  bool interception_active;     // CLAIMING or ARMED
  bool competing_latched;       // a CompetingProviderId is latched
  bool is_null;
  bool is_addon;                // the add-on's own module
  bool is_executable;           // the game's executable module
  const wchar_t* module_path;   // null when it could not be read
  const wchar_t* exe_path;      // null when it could not be read
  bool resolver_present;        // the ExportResolver
  bool native_vulkan_effective; // NativeVulkanEffective is 1
  uint32_t effective_api;       // EffectiveDeviceApi
};

// True when the module may be patched: the gates of the mode, the external feeder and
// Streamline plug-ins, the add-on itself, the game folder rule (the module's path begins with the
// executable's folder and its trailing backslash), and the refused file names.
bool IsImportPatchCandidate(const ImportPatchCandidate& candidate);

// The five names, in this order.
enum LoaderImportName : uint32_t {
  kImportGetProcAddress = 0,
  kImportLoadLibraryA = 1,
  kImportLoadLibraryW = 2,
  kImportLoadLibraryExA = 3,
  kImportLoadLibraryExW = 4,
  kLoaderImportNameCount = 5,
};
extern const char* const kLoaderImportNames[kLoaderImportNameCount];

// For each name: the genuine kernel32 entry a slot must hold exactly, and what replaces it. A
// null genuine entry is never patched.
struct LoaderImportReplacements {
  uint64_t genuine[kLoaderImportNameCount];
  uint64_t replacement[kLoaderImportNameCount];
};

class ImportPatchPort {
 public:
  virtual ~ImportPatchPort() = default;
  // Changes the protection of [address, address + size) and reports the previous one.
  virtual bool Protect(void* address, std::size_t size, uint32_t protection, uint32_t* previous) = 0;
  // One lock around protect, exchange and restore, so that two patchers never interleave their
  // protection changes of one page.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kMaxImportDescriptors = 4096;
inline constexpr uint32_t kMaxImportThunks = 65536;

// Walks the import descriptors of the image at `base` (`mapped_size` bytes readable) and patches
// every slot of the chosen names (KERNEL32.dll or api-ms-win-core-libraryloader-* descriptors)
// that holds exactly its genuine entry, by one compare-exchange each. Returns the number patched;
// 0 for an image that fails validation.
uint32_t PatchImageLoaderImports(uint8_t* base, std::size_t mapped_size, ImportPatchKind kind,
                                 const LoaderImportReplacements& replacements, ImportPatchPort& port);

}  // namespace qvn
