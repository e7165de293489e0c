// The bias-current-colour mask validation, one row per status, and the capability bits of a frame.
#include <gtest/gtest.h>

#include <vector>

#include "ngx/features/native_sr_capture.h"

namespace {

using namespace qvn;

// The accepted baseline: a 1280x720 mask at base 0,0 that exactly covers a 1280x720 guide. There
// is no slack, so moving the base by a single texel is enough to lose coverage.
BiasMaskDescription GoodMask() {
  BiasMaskDescription d{};
  d.has_mask = d.texture2d = d.same_device = 1;
  d.sample_count = 1;
  d.width = 1280;
  d.height = 720;
  d.base_x_present = d.base_y_present = 1;
  d.base_x = 0;
  d.base_y = 0;
  d.guide_width = d.expected_width = 1280;
  d.guide_height = d.expected_height = 720;
  return d;
}

TEST(BiasMaskValidation, EachRefusalHasItsStatusAndText) {
  struct Row {
    const char* name;
    void (*edit)(BiasMaskDescription&);
    uint32_t status;
    const char* text;
  };
  // Each edit breaks one rule and leaves the others intact, so the status shows which check fired.
  // The empty guide zeroes both heights, since zeroing one would also make the domains differ. In
  // the overflow row 0xFFFFFF00 + 1280 wraps to 1024 in 32 bits, which would seem to fit a width
  // of 1280 if only the wrapped sum were compared. With base_y at 1, 1 + 720 = 721 exceeds the
  // height of 720.
  const std::vector<Row> rows = {
      {"accepted", [](BiasMaskDescription&) {}, 0, "accepted"},
      {"no mask", [](BiasMaskDescription& d) { d.has_mask = 0; }, 1, "missing resource"},
      {"not a Texture2D", [](BiasMaskDescription& d) { d.texture2d = 0; }, 2, "resource is not a Texture2D"},
      {"other device", [](BiasMaskDescription& d) { d.same_device = 0; }, 3, "resource belongs to a different device"},
      {"multisampled", [](BiasMaskDescription& d) { d.sample_count = 4; }, 4, "multisampled resources are unsupported"},
      {"no shader reads", [](BiasMaskDescription& d) { d.denies_shader_resource = 1; }, 5,
       "resource denies shader-resource views"},
      {"only X", [](BiasMaskDescription& d) { d.base_y_present = 0; }, 6,
       "only one subrect origin coordinate was supplied"},
      {"only Y", [](BiasMaskDescription& d) { d.base_x_present = 0; }, 6,
       "only one subrect origin coordinate was supplied"},
      {"empty guide", [](BiasMaskDescription& d) { d.guide_height = d.expected_height = 0; }, 7,
       "active or expected domain is empty"},
      {"domains differ", [](BiasMaskDescription& d) { d.expected_width = 1279; }, 8,
       "active mask domain does not match the guide domain"},
      {"base overflows", [](BiasMaskDescription& d) { d.base_x = 0xFFFFFF00u; }, 9,
       "subrect coordinate arithmetic overflowed"},
      {"does not cover the base", [](BiasMaskDescription& d) { d.base_y = 1; }, 10,
       "resource does not cover the active subrect"},
      {"no coordinates at all count as 0", [](BiasMaskDescription& d) { d.base_x_present = d.base_y_present = 0; }, 0,
       "accepted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh mask for each row, so that one row's edit cannot leak into the next.
    BiasMaskDescription d = GoodMask();
    row.edit(d);
    const BiasMaskValidation v = ValidateBiasMask(d);
    EXPECT_EQ(row.status, v.status);
    EXPECT_STREQ(row.text, BiasMaskStatusText(v.status));
  }
  // 11 is one past the highest status in the table and must still give a readable text.
  EXPECT_STREQ("unknown bias-mask status", BiasMaskStatusText(11));

  // A nonzero base is accepted when the mask is large enough: 20 + 1280 = 1300, exactly the width.
  // The base must also come back in the result.
  BiasMaskDescription d = GoodMask();
  d.width = 1300;
  d.base_x = 20;
  const BiasMaskValidation v = ValidateBiasMask(d);
  EXPECT_EQ(0u, v.status);
  EXPECT_EQ(20u, v.base_x);
  EXPECT_TRUE(v.both_coordinates_present);
}

TEST(NeuralFrameCapabilities, InputsAndDerivedBits) {
  UnifiedNeuralFrame f{};
  // A zeroed frame yields no bits at all, so every bit seen later comes from a field set below.
  EXPECT_EQ(0u, ComputeNeuralFrameCapabilities(f));
  f.inputs[kFrameInputColor].present = 1;
  f.inputs[kFrameInputNinth].present = 1;
  f.second_jitter = 1;
  f.frame_id_present = 1;  // without the present epoch: no identity
  f.endpoint_proven = 1;   // without the same device: not proven
  EXPECT_EQ(kCapabilityColor | kCapabilityNinth | kCapabilityJitter, ComputeNeuralFrameCapabilities(f));
  // These two supply the missing halves of the identity and endpoint pairs, so both bits now join
  // the three already present.
  f.present_epoch_present = 1;
  f.endpoint_same_device = 1;
  f.motion_scale_finite = 1;
  f.native_create_contract_valid = 1;
  EXPECT_EQ(kCapabilityColor | kCapabilityNinth | kCapabilityJitter | kCapabilityFrameIdentity |
                kCapabilityProvenEndpoint | kCapabilityFiniteMotionScale | kCapabilityNativeCreateContract,
            ComputeNeuralFrameCapabilities(f));
}

}  // namespace
