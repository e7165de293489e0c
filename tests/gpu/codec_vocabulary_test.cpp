// The colour-contract vocabulary: the names of colour spaces, transfer settings and codec roles
// (with their fallbacks), the output colour contract of each feed source, and the HDR float test.
#include "gpu/codec/codec_vocabulary.h"

#include <gtest/gtest.h>

#include <string>

namespace qvn {
namespace {

TEST(CodecVocabulary, NamesAndTheirFallbacks) {
  const char* spaces[] = {"legacy", "linear-bt709", "srgb-nonlinear", "linear-scrgb", "bt2100-pq", "scrgb-nl",
                          "legacy"};
  // Value 6 is the first one past the known colour spaces and must fall back to legacy, as must
  // the largest 32-bit value below.
  for (uint32_t v = 0; v < 7; ++v) EXPECT_STREQ(ColorSpaceName(v), spaces[v]) << v;
  EXPECT_STREQ(ColorSpaceName(0xFFFFFFFFu), "legacy");
  const char* transfers[] = {"auto", "linear", "srgb", "pq", "auto"};
  for (uint32_t v = 0; v < 5; ++v) EXPECT_STREQ(TransferSettingName(v), transfers[v]) << v;
  // Roles differ from the two vocabularies above: an out-of-range value yields a name of its own
  // instead of repeating the first entry.
  const char* roles[] = {"input", "performance-active-input", "output", "unknown"};
  for (uint32_t v = 0; v < 4; ++v) EXPECT_STREQ(CodecRoleName(v), roles[v]) << v;
}

TEST(CodecVocabulary, OutputColorContractOfEachFeedSource) {
  struct Case {
    uint32_t source;
    int32_t native;
    // Sources 1 and 2 are the native ones and share a label; 5 lies past the named sources and is
    // described like 0.
    const char* label;
  } cases[] = {{0, 0, "legacy"},
               {1, 1, "native-dlss-linear-bt709-output"},
               {2, 1, "native-dlss-linear-bt709-output"},
               {3, 0, "external-feeder-preserve-abi"},
               {4, 0, "qvrl-preserve-abi"},
               {5, 0, "legacy"}};
  for (const Case& c : cases) {
    // Each field starts with a value that no case expects, so a field the call leaves unwritten
    // fails its check.
    OutputColorContract contract{-7, 0.0f, 9, nullptr};
    DescribeOutputColorContract(&contract, c.source);
    EXPECT_EQ(contract.native, c.native) << c.source;
    EXPECT_EQ(contract.native_flag, static_cast<uint8_t>(c.native)) << c.source;
    EXPECT_EQ(contract.diffuse_white, 100.0f) << c.source;
    EXPECT_STREQ(contract.label, c.label) << c.source;
  }
}

TEST(CodecVocabulary, HdrFloatFormatsOnlyWhenHdrIsRequested) {
  // These are DXGI_FORMAT numbers. The typeless four-channel formats 1 and 9 count as HDR float
  // along with their float forms 2 and 10, whereas the typeless three-channel format 5 in the list
  // below doesn't.
  for (uint32_t format : {1u, 2u, 6u, 9u, 10u, 26u}) {
    EXPECT_TRUE(IsHdrFloatFormat(true, format)) << format;
    EXPECT_FALSE(IsHdrFloatFormat(false, format)) << format;
  }
  // R10G10B10A2_UNORM, R16G16B16A16_UNORM, R32G32B32_TYPELESS, R8G8B8A8_UNORM, R32_FLOAT.
  for (uint32_t format : {24u, 11u, 5u, 28u, 41u, 0u}) EXPECT_FALSE(IsHdrFloatFormat(true, format)) << format;
}

}  // namespace
}  // namespace qvn
