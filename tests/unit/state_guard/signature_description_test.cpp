// What a command signature's description says, from the game's argument list (platform-neutral).
#include <gtest/gtest.h>

#include <vector>

#include "intercept/d3d12/command_signature_observer.h"
#include "intercept/d3d12/state_guard_types.h"
#include "ngx/thunks/state_guard_reserve.h"

namespace {

using namespace qvn;
namespace d3d = qvn::d3d12;

// Writes the three numbers through the constant arm of the argument union whatever the type is.
// The root parameter index comes first in the view arms too, so a alone is enough for a view, and
// a draw or dispatch leaves them at zero.
d3d::IndirectArgumentDesc Arg(uint32_t type, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  d3d::IndirectArgumentDesc arg{};
  arg.type = type;
  arg.constant.root_parameter_index = a;
  arg.constant.dest_offset_in_32bit_values = b;
  arg.constant.num_32bit_values_to_set = c;
  return arg;
}

struct Case {
  const char* name;
  std::vector<d3d::IndirectArgumentDesc> arguments;
  // 0 is a list that could not be classified, 1 leaves the root arguments alone, 2 changes some of
  // them.
  uint32_t signature_class;
  // 1 for graphics, 2 for compute, and 0 whenever the class is 0. A mesh dispatch counts as
  // graphics, a rays dispatch as compute.
  uint32_t pipeline;
  // Written as kind, root index, first value and value count, with kind 0 for constants and 1, 2,
  // 3 for constant buffer, shader resource and unordered access views. Arg(kArgConstant, 3, 4, 2)
  // thus gives {0, 3, 4, 2}.
  std::vector<RootMutation> mutations;
};

TEST(CommandSignatureDescription, ClassifiesArgumentLists) {
  using namespace d3d;
  // The rows sit on both sides of the limit of 64. Constants at offset 0 with count 64 end exactly
  // at 64 and pass, while offset 61 with count 4 ends at 65 and is refused. An incrementing
  // constant counts as one value, so offset 63 passes and 64 does not; root index 63 passes and 64
  // does not. A list needs exactly one draw or dispatch. Refused lists report no mutations, except
  // that an unknown type keeps what was gathered before it.
  const Case cases[] = {
      {"draw and vertex buffer: state-neutral graphics", {Arg(kArgVertexBufferView), Arg(kArgDraw)}, 1, 1, {}},
      {"indexed draw with index buffer", {Arg(kArgIndexBufferView), Arg(kArgDrawIndexed)}, 1, 1, {}},
      {"mesh dispatch is graphics", {Arg(kArgDispatchMesh)}, 1, 1, {}},
      {"rays dispatch is compute", {Arg(kArgDispatchRays)}, 1, 2, {}},
      {"root constants then dispatch", {Arg(kArgConstant, 3, 4, 2), Arg(kArgDispatch)}, 2, 2, {{0, 3, 4, 2}}},
      {"views then draw", {Arg(kArgConstantBufferView, 1), Arg(kArgShaderResourceView, 2), Arg(kArgUnorderedAccessView, 63),
                           Arg(kArgDraw)}, 2, 1, {{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 63, 0, 0}}},
      {"incrementing constant counts one value", {Arg(kArgIncrementingConstant, 5, 63), Arg(kArgDispatch)}, 2, 2,
       {{0, 5, 63, 1}}},
      {"constants filling all 64 values", {Arg(kArgConstant, 0, 0, 64), Arg(kArgDispatch)}, 2, 2, {{0, 0, 0, 64}}},
      {"two draws", {Arg(kArgDraw), Arg(kArgDraw)}, 0, 0, {}},
      {"draw and dispatch", {Arg(kArgDraw), Arg(kArgDispatch)}, 0, 0, {}},
      {"root constants without a draw or dispatch", {Arg(kArgConstant, 0, 0, 1)}, 0, 0, {}},
      {"constants past the 64th value", {Arg(kArgConstant, 0, 61, 4), Arg(kArgDispatch)}, 0, 0, {}},
      {"zero constants", {Arg(kArgConstant, 0, 0, 0), Arg(kArgDispatch)}, 0, 0, {}},
      {"root index 64", {Arg(kArgConstantBufferView, 64), Arg(kArgDraw)}, 0, 0, {}},
      {"incrementing constant at offset 64", {Arg(kArgIncrementingConstant, 0, 64), Arg(kArgDraw)}, 0, 0, {}},
      {"an unknown type ends the walk unclassified", {Arg(kArgConstant, 0, 0, 1), Arg(12), Arg(kArgDraw)}, 0, 0,
       {{0, 0, 0, 1}}},
      {"no arguments", {}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    // An empty list is described by count 0 together with a null pointer, so the builder must not
    // read the pointer when the count is 0.
    const d3d::CommandSignatureDesc desc{32, static_cast<uint32_t>(c.arguments.size()),
                                         c.arguments.empty() ? nullptr : c.arguments.data(), 0};
    const CommandSignatureDescription d = BuildCommandSignatureDescription(&desc);
    EXPECT_EQ(d.tag, kCommandSignatureTag) << c.name;
    EXPECT_EQ(d.version, 2u) << c.name;
    EXPECT_EQ(d.signature_class, c.signature_class) << c.name;
    EXPECT_EQ(d.pipeline, c.pipeline) << c.name;
    // ASSERT, because the loop below indexes both arrays up to this count.
    ASSERT_EQ(d.mutation_count, c.mutations.size()) << c.name;
    for (size_t m = 0; m < c.mutations.size(); ++m) {
      EXPECT_EQ(d.mutations[m].kind, c.mutations[m].kind) << c.name;
      EXPECT_EQ(d.mutations[m].root_index, c.mutations[m].root_index) << c.name;
      EXPECT_EQ(d.mutations[m].first_value, c.mutations[m].first_value) << c.name;
      EXPECT_EQ(d.mutations[m].value_count, c.mutations[m].value_count) << c.name;
    }
    // The argument count is checked for classified lists alone; what a refused list reports there
    // is left open.
    if (c.signature_class != 0) {
      EXPECT_EQ(d.argument_count, c.arguments.size()) << c.name;
    }
  }
  // A null description is an accepted input and comes back unclassified.
  EXPECT_EQ(BuildCommandSignatureDescription(nullptr).signature_class, 0u);
}

TEST(CommandSignatureDescription, SixtyFiveMutationsGiveAnEmptyDescription) {
  // All 65 views name root parameter 0, so repeated changes of one parameter are counted
  // separately. With the dispatch the list has 66 arguments, and the result is emptied, not cut
  // off at 64.
  std::vector<d3d::IndirectArgumentDesc> arguments(65, Arg(d3d::kArgConstantBufferView, 0));
  arguments.push_back(Arg(d3d::kArgDispatch));
  const d3d::CommandSignatureDesc desc{32, static_cast<uint32_t>(arguments.size()), arguments.data(), 0};
  const CommandSignatureDescription d = BuildCommandSignatureDescription(&desc);
  EXPECT_EQ(d.signature_class, 0u);
  EXPECT_EQ(d.mutation_count, 0u);
  // Leaves 64 views and the dispatch, the largest number of mutations that fits. The description
  // has to be built anew because it carries the count by value.
  arguments.erase(arguments.begin());
  const d3d::CommandSignatureDesc sixty_four{32, static_cast<uint32_t>(arguments.size()), arguments.data(), 0};
  EXPECT_EQ(BuildCommandSignatureDescription(&sixty_four).mutation_count, 64u);
}

TEST(StateGuardNames, StatusAndMutationNames) {
  EXPECT_STREQ(StateGuardStatusName(0), "success");
  EXPECT_STREQ(StateGuardStatusName(5), "not-tracked");
  EXPECT_STREQ(StateGuardStatusName(14), "already-restored");
  EXPECT_STREQ(StateGuardStatusName(16), "restore-fault");
  // 17 is one past the highest status checked here, so it must fall through to the default name
  // and not read beyond a table.
  EXPECT_STREQ(StateGuardStatusName(17), "unknown");
  EXPECT_STREQ(StateMutationName(3), "execute-indirect-unknown-signature");
  EXPECT_STREQ(StateMutationName(6), "guard-reentry");
  EXPECT_STREQ(StateMutationName(8), "restore-fault");
  EXPECT_STREQ(StateMutationName(9), "unknown");
  EXPECT_STREQ(SignatureObserverStatusName(SignatureObserverStatus::capacity_exceeded), "capacity-exceeded");
  EXPECT_STREQ(SignatureObserverStatusName(static_cast<SignatureObserverStatus>(6)), "unknown");
}

TEST(StateGuardReserve, RestoreFailureLinesAreThinned) {
  ResetSnapshotRestoreFailuresForTesting();  // the count is the process's
  uint32_t written = 0;
  // In 1200 calls the first four are written, and the 600-call interval adds two more: 4 + 2 = 6.
  // The reset before the loop is needed because an earlier failure in the process would shift the
  // count.
  for (int i = 0; i < 1200; ++i) written += NoteSnapshotRestoreFailure() ? 1 : 0;
  EXPECT_EQ(written, 6u) << "the first four, then every 600th";
}

}  // namespace
