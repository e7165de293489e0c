// Observer of ID3D12Device::CreateCommandSignature. Direct3D 12 cannot describe a command signature
// once it exists, so after every successful creation a CommandSignatureDescription (what an
// ExecuteIndirect with that signature can change) is attached to the new signature as private
// data; the state guard's ExecuteIndirect recorder reads it back. One detour per
// CreateCommandSignature implementation, at most four, on the implementation's code; never
// removed. The game's result and last-error value are always the genuine ones.
#pragma once

#include <cstdint>

#include "platform/d3d12/d3d12_missing.h"

struct ID3D12Device;

namespace qvn {

// {1711605B-AA01-484E-B6E8-5CA8CAD0A67E}
inline constexpr d3d12::InterfaceId kCommandSignatureDescriptionGuid = {
    0x1711605B, 0xAA01, 0x484E, {0xB6, 0xE8, 0x5C, 0xA8, 0xCA, 0xD0, 0xA6, 0x7E}};
constexpr uint32_t kCommandSignatureTag = 0x47495351;  // "QSIG" in memory order
constexpr uint32_t kCommandSignatureVersion = 2;
constexpr uint32_t kMaxRootMutations = 64;

enum SignatureClass : uint32_t { kSignatureUnclassified = 0, kSignatureStateNeutral = 1, kSignatureRootMutating = 2 };
enum SignaturePipeline : uint32_t { kSignatureNoPipeline = 0, kSignatureGraphics = 1, kSignatureCompute = 2 };
enum RootMutationKind : uint32_t { kMutateConstants = 0, kMutateCbv = 1, kMutateSrv = 2, kMutateUav = 3 };

struct RootMutation {
  uint32_t kind;
  uint32_t root_index;
  uint32_t first_value;  // constants
  uint32_t value_count;  // 1 to 64 for constants, 0 for views
};

struct CommandSignatureDescription {
  uint32_t tag;
  uint32_t version;
  uint32_t signature_class;
  uint32_t argument_count;
  uint32_t pipeline;
  uint32_t mutation_count;
  RootMutation mutations[kMaxRootMutations];
};
static_assert(sizeof(CommandSignatureDescription) == 1048);

enum class SignatureObserverStatus : uint32_t {
  installed = 0,
  already_installed = 1,
  invalid_argument = 2,
  non_executable_target = 3,
  capacity_exceeded = 4,
  hook_install_failed = 5,
};

constexpr uint32_t kSignatureObserverHooks = 4;

SignatureObserverStatus InstallCommandSignatureObserver(ID3D12Device* device);
const char* SignatureObserverStatusName(SignatureObserverStatus status);

// The description of a game's D3D12_COMMAND_SIGNATURE_DESC (null: an empty one).
CommandSignatureDescription BuildCommandSignatureDescription(const d3d12::CommandSignatureDesc* desc);
// Attaches the description of `desc` to the object the game got (queried for the signature
// interface unless `iid` is that interface). Nothing for a null description or object.
void AttachCommandSignatureDescription(const d3d12::CommandSignatureDesc* desc, const d3d12::InterfaceId* iid,
                                       void* object);
// Reads a signature's description; `out` is an empty description unless this returns true.
bool ReadCommandSignatureDescription(void* signature, CommandSignatureDescription* out);

}  // namespace qvn
