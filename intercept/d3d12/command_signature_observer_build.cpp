// The platform-neutral half of the command-signature observer: what a signature description says
// and the names of the install results.
#include "intercept/d3d12/command_signature_observer.h"

namespace qvn {

namespace {

// Also the answer for a signature that is refused. Tag and version are valid and the class is
// unclassified, so ReadCommandSignatureDescription accepts it and the caller has to look at the
// class.
CommandSignatureDescription EmptyDescription() {
  CommandSignatureDescription d{};
  d.tag = kCommandSignatureTag;
  d.version = kCommandSignatureVersion;
  return d;
}

}  // namespace

const char* SignatureObserverStatusName(SignatureObserverStatus status) {
  switch (status) {
    case SignatureObserverStatus::installed: return "installed";
    case SignatureObserverStatus::already_installed: return "already-installed";
    case SignatureObserverStatus::invalid_argument: return "invalid-argument";
    case SignatureObserverStatus::non_executable_target: return "non-executable-target";
    case SignatureObserverStatus::capacity_exceeded: return "capacity-exceeded";
    case SignatureObserverStatus::hook_install_failed: return "hook-install-failed";
    default: return "unknown";
  }
}

// Goes through the arguments once, collecting root mutations and the pipeline they apply to. An
// argument that breaks a limit discards everything gathered so far.
CommandSignatureDescription BuildCommandSignatureDescription(const d3d12::CommandSignatureDesc* desc) {
  CommandSignatureDescription d = EmptyDescription();
  if (desc == nullptr || desc->num_argument_descs == 0 || desc->argument_descs == nullptr) return d;
  d.argument_count = desc->num_argument_descs;
  d.signature_class = kSignatureStateNeutral;
  d.pipeline = kSignatureNoPipeline;
  for (uint32_t a = 0; a < desc->num_argument_descs; ++a) {
    const d3d12::IndirectArgumentDesc& arg = desc->argument_descs[a];
    switch (arg.type) {
      case d3d12::kArgDraw:
      case d3d12::kArgDrawIndexed:
      case d3d12::kArgDispatchMesh:
        // At most one draw or dispatch is accepted per signature; a second one, of either
        // pipeline, makes it unclassified.
        if (d.pipeline != kSignatureNoPipeline) return EmptyDescription();
        d.pipeline = kSignatureGraphics;
        break;
      case d3d12::kArgDispatch:
      case d3d12::kArgDispatchRays:
        if (d.pipeline != kSignatureNoPipeline) return EmptyDescription();
        d.pipeline = kSignatureCompute;
        break;
      // Vertex and index buffer views change no root argument, so the class stays as it is.
      case d3d12::kArgVertexBufferView:
      case d3d12::kArgIndexBufferView: break;
      case d3d12::kArgConstant: {
        const auto& c = arg.constant;
        // The range test subtracts instead of adding, so a huge offset cannot overflow. A count of
        // 4 allows offsets up to 60. The count is checked against 64 first, so the subtraction
        // cannot wrap.
        if (d.mutation_count >= kMaxRootMutations || c.root_parameter_index >= 64 || c.num_32bit_values_to_set == 0 ||
            c.num_32bit_values_to_set > 64 || c.dest_offset_in_32bit_values > 64 - c.num_32bit_values_to_set) {
          return EmptyDescription();
        }
        d.mutations[d.mutation_count++] =
            RootMutation{kMutateConstants, c.root_parameter_index, c.dest_offset_in_32bit_values, c.num_32bit_values_to_set};
        d.signature_class = kSignatureRootMutating;
        break;
      }
      case d3d12::kArgIncrementingConstant: {
        const auto& c = arg.incrementing_constant;
        if (d.mutation_count >= kMaxRootMutations || c.root_parameter_index >= 64 || c.dest_offset_in_32bit_values >= 64) {
          return EmptyDescription();
        }
        // An incrementing constant changes a single 32-bit value, hence the count of 1 and an
        // offset limit of 63.
        d.mutations[d.mutation_count++] =
            RootMutation{kMutateConstants, c.root_parameter_index, c.dest_offset_in_32bit_values, 1};
        d.signature_class = kSignatureRootMutating;
        break;
      }
      case d3d12::kArgConstantBufferView:
      case d3d12::kArgShaderResourceView:
      case d3d12::kArgUnorderedAccessView: {
        if (d.mutation_count >= kMaxRootMutations || arg.view.root_parameter_index >= 64) return EmptyDescription();
        // Relies on the view argument types and the mutation kinds having the same order: a shader
        // resource view is one past the constant buffer view, giving 1 + 1 = kMutateSrv.
        const uint32_t kind = kMutateCbv + (arg.type - d3d12::kArgConstantBufferView);
        d.mutations[d.mutation_count++] = RootMutation{kind, arg.view.root_parameter_index, 0, 0};
        d.signature_class = kSignatureRootMutating;
        break;
      }
      default:
        // Unlike the refusals above, this keeps the count and the mutations gathered so far, so
        // they mean nothing without a look at the class.
        d.signature_class = kSignatureUnclassified;
        return d;
    }
  }
  // Without a draw or dispatch it is unknown whether the graphics or the compute root arguments
  // change. A signature without mutations may pass with no pipeline.
  if (d.signature_class == kSignatureRootMutating && d.pipeline == kSignatureNoPipeline) return EmptyDescription();
  return d;
}

}  // namespace qvn
