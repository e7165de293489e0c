// The build procedure of the run-time compiled helpers on the real Direct3D 12 device under Wine:
// a table over the fake system compiler (missing file, missing export, error blobs, failures of
// each stage, success with the hand-assembled copy program), the system directory only, and
// Wine's own compiler, which rejects compute programs.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "gpu/shader_build/shader_compiler.h"
#include "testbed/dxbc_copy/copy_program.h"
#include "testbed/fake_d3dcompiler/fake_d3dcompiler_control.h"
#include "tests/unit/gpu/d3d12_test_world.h"

namespace qvn {
namespace {

// Only PrepareExpert is defined, although some builds also ask for ResolveExpert. That is enough
// for the fake compiler, which answers with the bytes its script supplies. The length handed to
// the build is sizeof minus 1, without the terminating zero.
constexpr char kSource[] = "// helper source\n[numthreads(8, 8, 1)] void PrepareExpert() {}\n";

// The fake compiler loaded by the test itself (so its script and records live across the
// build's own load and free), and the seam pointing the build at it.
class FakeCompiler {
 public:
  // Loads the fake and installs the seam. If the load fails, the function pointers stay null and
  // no seam is set, so a test must assert loaded() before it calls anything else.
  explicit FakeCompiler(bool with_export) : path_(qvngpu::FakeCompilerPath(with_export)) {
    module_ = LoadLibraryExW(path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) return;
    set_script_ = reinterpret_cast<qvnfake::SetScriptFn>(GetProcAddress(module_, qvnfake::kSetScriptExport));
    call_count_ = reinterpret_cast<qvnfake::CallCountFn>(GetProcAddress(module_, qvnfake::kCallCountExport));
    get_call_ = reinterpret_cast<qvnfake::GetCallFn>(GetProcAddress(module_, qvnfake::kGetCallExport));
    live_blobs_ = reinterpret_cast<qvnfake::LiveBlobsFn>(GetProcAddress(module_, qvnfake::kLiveBlobsExport));
    // The seam keeps a pointer into path_, and the build is handed the address of seam_. Both must
    // therefore stay in place for as long as the seam is installed.
    seam_.module_path = path_.c_str();
    SetShaderCompilerSeamForTesting(&seam_);
  }
  // The seam goes first so that no later build can follow it into a dead object. module_ is null
  // after UnloadsWhenReleased(), which keeps the module from being freed twice.
  ~FakeCompiler() {
    SetShaderCompilerSeamForTesting(nullptr);
    if (module_ != nullptr) FreeLibrary(module_);
  }
  bool loaded() const { return module_ != nullptr && set_script_ != nullptr; }
  void Script(const qvnfake::FakeCompileScript& script) { set_script_(&script); }
  int calls() const { return call_count_(); }
  qvnfake::FakeCompileCall call(int i) const {
    qvnfake::FakeCompileCall c{};
    get_call_(i, &c);
    return c;
  }
  int live_blobs() const { return live_blobs_(); }
  // Whether the build freed its own reference: dropping ours unloads the module.
  bool UnloadsWhenReleased() {
    // Windows counts the loads of a module, and the constructor holds one. If the module is still
    // found after this release, somebody else kept a load. The function pointers lead into
    // unloaded code afterwards, so calls(), call() and live_blobs() must be read before this.
    FreeLibrary(module_);
    module_ = nullptr;
    return GetModuleHandleW(path_.c_str()) == nullptr;
  }

 private:
  std::wstring path_;
  HMODULE module_ = nullptr;
  ShaderCompilerSeam seam_;
  qvnfake::SetScriptFn set_script_ = nullptr;
  qvnfake::CallCountFn call_count_ = nullptr;
  qvnfake::GetCallFn get_call_ = nullptr;
  qvnfake::LiveBlobsFn live_blobs_ = nullptr;
};

class ShaderBuildTest : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests can use world.device
  // without asking for it again.
  void SetUp() override {
    if (!world.Create()) GTEST_SKIP() << "no Direct3D 12 device";
    root_signature = qvngpu::SerializeCodecLayout(17);
    ASSERT_FALSE(root_signature.empty());
  }
  // Both entry names are always filled in and entry_count decides how many are used: with 1, only
  // PrepareExpert is compiled. The build keeps a pointer to the stage texts, so they must outlive
  // it.
  ComputeHelperBuild Build(const HelperStageTexts& texts, int entries) {
    ComputeHelperBuild build;
    build.device = world.device;
    build.source = kSource;
    build.source_length = sizeof(kSource) - 1;
    build.source_name = "adaptive-detail-cascade.hlsl";
    build.entry_points[0] = "PrepareExpert";
    build.entry_points[1] = "ResolveExpert";
    build.entry_count = static_cast<size_t>(entries);
    build.root_signature_macro = "ADAPTIVE_CASCADE_ROOT_SIGNATURE";
    build.texts = &texts;
    return build;
  }
  // The script points at the fixture's own root signature bytes, which the real device accepts.
  // Tests replace one of the two pairs with junk to make a later stage fail.
  qvnfake::FakeCompileScript Canned() const {
    qvnfake::FakeCompileScript script;
    script.program = qvntestbed::kCopyProgram;
    script.program_size = qvntestbed::kCopyProgramSize;
    script.root_signature = root_signature.data();
    script.root_signature_size = root_signature.size();
    return script;
  }

  qvngpu::D3D12World world;
  std::vector<uint8_t> root_signature;
  // The text filled in here lets the success test show that a build that works leaves the caller's
  // status alone.
  char status[512] = "not initialized";
};

// Each row stops the build at one stage and checks the text, the number of compiler calls and the
// cleanup. Entry points compile first and the root signature last, and the first failure ends the
// sequence.
TEST_F(ShaderBuildTest, StageTextsOverTheFakeCompiler) {
  const std::string long_message(500, 'm');
  const std::vector<uint8_t> junk(64, 0xCD);
  struct Case {
    const char* what;
    const HelperStageTexts* texts;
    int entries;
    // Calls count from 0. With two entries, 1 fails the second entry and 2 the root signature;
    // with one entry, 1 is already the root signature. At -1 all compiles succeed and the device
    // then refuses the junk bytes, so the full 3 or 2 calls are expected.
    int fail_from_call;          // -1: the compiler succeeds
    const char* error_text;
    bool bad_root_signature;
    bool bad_program;
    const char* expected;        // the status text (prefix for cut messages)
    // The sum is the fixed part plus the cut message. "compile compute shader failed (0x80004005):
    // " has 44 characters and gets 400 of the 500 letters; the cascade's text has 43 and gets 380.
    size_t expected_length;      // 0: the whole text
    int expected_calls;
  } cases[] = {
      {"error blob", &kDepthGuideStageTexts, 1, 0, "error X3004: undeclared identifier", false, false,
       "compile compute shader failed (0x80004005): error X3004: undeclared identifier", 0, 1},
      {"no error blob", &kDepthGuideStageTexts, 1, 0, nullptr, false, false,
       "compile compute shader failed (0x80004005)", 0, 1},
      {"message cut at 400", &kMaterialLabStageTexts, 1, 0, long_message.c_str(), false, false,
       "compile compute shader failed (0x80004005): mmm", 44 + 400, 1},
      {"message cut at 380 for the cascade", &kCascadeStageTexts, 2, 0, long_message.c_str(), false, false,
       "compile PrepareExpert failed (0x80004005): mmm", 43 + 380, 1},
      {"second entry point", &kCascadeStageTexts, 2, 1, "bad", false, false,
       "compile ResolveExpert failed (0x80004005): bad", 0, 2},
      {"second entry point of the branch", &kEnvironmentDetailStageTexts, 2, 1, nullptr, false, false,
       "compile composite shader failed (0x80004005)", 0, 2},
      {"root signature", &kCascadeStageTexts, 2, 2, "rs", false, false,
       "compile cascade root signature failed (0x80004005): rs", 0, 3},
      {"root signature of a one-entry helper", &kResampleStageTexts, 1, 1, nullptr, false, false,
       "compile root signature failed (0x80004005)", 0, 2},
      {"CreateRootSignature", &kCascadeStageTexts, 2, -1, nullptr, true, false,
       "CreateRootSignature failed (0x80070057)", 0, 3},
      {"pipeline creation", &kCascadeStageTexts, 2, -1, nullptr, false, true,
       "create PrepareExpert PSO failed (0x80070057)", 0, 3},
      {"pipeline creation of a one-entry helper", &kResampleStageTexts, 1, -1, nullptr, false, true,
       "CreateComputePipelineState failed (0x80070057)", 0, 2},
  };
  for (const Case& c : cases) {
    // Each row loads the fake afresh, after the row before has shown that the module was really
    // unloaded.
    FakeCompiler fake(true);
    ASSERT_TRUE(fake.loaded());
    qvnfake::FakeCompileScript script = Canned();
    script.fail_from_call = c.fail_from_call;
    script.error_text = c.error_text;
    if (c.bad_root_signature) {
      script.root_signature = junk.data();
      script.root_signature_size = junk.size();
    }
    if (c.bad_program) {
      script.program = junk.data();
      script.program_size = junk.size();
    }
    fake.Script(script);
    ComputeHelperPipelines out;
    const HRESULT hr = BuildComputeHelperPipeline(Build(*c.texts, c.entries), status, sizeof(status), &out);
    EXPECT_LT(hr, 0) << c.what;
    const std::string text(status);
    if (c.expected_length == 0) {
      EXPECT_EQ(text, c.expected) << c.what;
    } else {
      // rfind with position 0 can match only at the start, so this is a test for a prefix. The
      // size check then pins where the message was cut.
      EXPECT_EQ(text.rfind(c.expected, 0), 0u) << c.what << ": " << text;
      EXPECT_EQ(text.size(), c.expected_length) << c.what;
    }
    // A failed build hands out nothing. In the pipeline rows the root signature already exists
    // when the failure comes, so the build has to release it and clear the pointer.
    EXPECT_EQ(out.root_signature, nullptr) << c.what;
    EXPECT_EQ(out.pipelines[0], nullptr) << c.what;
    EXPECT_EQ(fake.calls(), c.expected_calls) << c.what;
    // This must come before the unload check, because the count is read through a function inside
    // the module.
    EXPECT_EQ(fake.live_blobs(), 0) << c.what;
    EXPECT_TRUE(fake.UnloadsWhenReleased()) << c.what << ": the build kept the compiler loaded";
  }
}

TEST_F(ShaderBuildTest, SuccessCompilesEveryEntryAndTheRootSignatureWithTheFixedSettings) {
  FakeCompiler fake(true);
  ASSERT_TRUE(fake.loaded());
  fake.Script(Canned());
  ComputeHelperPipelines out;
  ASSERT_EQ(BuildComputeHelperPipeline(Build(kCascadeStageTexts, 2), status, sizeof(status), &out), S_OK) << status;
  EXPECT_STREQ(status, "not initialized");  // the helper writes its own ready line
  ASSERT_NE(out.root_signature, nullptr);
  ASSERT_NE(out.pipelines[0], nullptr);
  ASSERT_NE(out.pipelines[1], nullptr);
  ASSERT_EQ(fake.calls(), 3);
  const char* entries[] = {"PrepareExpert", "ResolveExpert", "ADAPTIVE_CASCADE_ROOT_SIGNATURE"};
  const char* targets[] = {"cs_5_1", "cs_5_1", "rootsig_1_0"};
  for (int i = 0; i < 3; ++i) {
    const qvnfake::FakeCompileCall call = fake.call(i);
    EXPECT_STREQ(call.entry_point, entries[i]);
    EXPECT_STREQ(call.target, targets[i]);
    EXPECT_STREQ(call.source_name, "adaptive-detail-cascade.hlsl");
    EXPECT_EQ(call.source_length, sizeof(kSource) - 1);
    EXPECT_EQ(call.flags1, 0x48800u);
    EXPECT_EQ(call.flags2, 0u);
    // With no defines and no include handler, the source text has to be complete in itself: an
    // #include in it could not be resolved.
    EXPECT_TRUE(call.defines_null);
    EXPECT_TRUE(call.include_null);
  }
  // The blobs are already gone while the root signature and pipelines are still held, so the
  // finished objects do not depend on the compiled bytes or on the compiler module.
  EXPECT_EQ(fake.live_blobs(), 0);
  ReleaseComputeHelperPipelines(&out);
  EXPECT_EQ(out.root_signature, nullptr);
  EXPECT_TRUE(fake.UnloadsWhenReleased());
}

// The codes wrap the Win32 errors 126, module not found, and 127, procedure not found. The load
// text names System32 even when the seam points elsewhere, since the stage text is fixed. After a
// missing export the module was loaded, so the build must free it again.
TEST_F(ShaderBuildTest, AMissingCompilerOrEntryFailsAtLoadOrResolve) {
  struct Case {
    const char* what;
    std::wstring path;
    const HelperStageTexts* texts;
    const char* expected;
  } cases[] = {
      {"missing file", qvngpu::BuildDir() + L"\\no-such-folder\\d3dcompiler_47.dll", &kDepthGuideStageTexts,
       "load System32 d3dcompiler_47.dll failed (0x8007007E)"},
      {"missing export", qvngpu::FakeCompilerPath(false), &kDepthGuideStageTexts,
       "resolve D3DCompile failed (0x8007007F)"},
      {"missing export, fixed code", qvngpu::FakeCompilerPath(false), &kCascadeStageTexts,
       "resolve D3DCompile failed (0x8007007F)"},
  };
  for (const Case& c : cases) {
    ShaderCompilerSeam seam;
    seam.module_path = c.path.c_str();
    SetShaderCompilerSeamForTesting(&seam);
    ComputeHelperPipelines out;
    const HRESULT hr = BuildComputeHelperPipeline(Build(*c.texts, 1), status, sizeof(status), &out);
    // The seam is a local of this loop pass, so it is taken off right after the build and before
    // any check.
    SetShaderCompilerSeamForTesting(nullptr);
    EXPECT_LT(hr, 0) << c.what;
    EXPECT_STREQ(status, c.expected) << c.what;
    EXPECT_EQ(GetModuleHandleW(c.path.c_str()), nullptr) << c.what;
  }
}

TEST_F(ShaderBuildTest, AnInjectedCompileFunctionIsUsedWithoutLoadingAnything) {
  // Only a lambda without captures converts to a plain function pointer, and a static local can be
  // used without capturing it. It is reset on the next line because a repeated run of the test in
  // one process would keep the old count.
  static int calls = 0;
  calls = 0;
  ShaderCompilerSeam seam;
  seam.compile = [](const void*, SIZE_T, const char*, const void*, void*, const char*, const char*, UINT, UINT,
                    ID3D10Blob** code, ID3D10Blob** errors) -> HRESULT {
    ++calls;
    *code = nullptr;
    *errors = nullptr;
    return static_cast<HRESULT>(0x80004005);
  };
  SetShaderCompilerSeamForTesting(&seam);
  ComputeHelperPipelines out;
  const HRESULT hr = BuildComputeHelperPipeline(Build(kDepthGuideStageTexts, 1), status, sizeof(status), &out);
  SetShaderCompilerSeamForTesting(nullptr);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80004005));
  // One call and not two: the failure of the only entry point ends the build before the root
  // signature is compiled. The null error blob leaves the text without a message after the code.
  EXPECT_EQ(calls, 1);
  EXPECT_STREQ(status, "compile compute shader failed (0x80004005)");
}

// Wine's system compiler rejects compute programs: the build fails at the first entry point,
// with the compiler's message after the code.
TEST_F(ShaderBuildTest, WinesSystemCompilerFailsAtTheFirstComputeEntry) {
  ComputeHelperPipelines out;
  const HRESULT hr = BuildComputeHelperPipeline(Build(kEnvironmentDetailStageTexts, 2), status, sizeof(status), &out);
  EXPECT_LT(hr, 0);
  EXPECT_EQ(std::string(status).rfind("compile condition shader failed (0x8", 0), 0u) << status;
  EXPECT_EQ(out.pipelines[0], nullptr);
  // No module of that name may remain, so the build has also released the system compiler after
  // the failure.
  EXPECT_EQ(GetModuleHandleW(L"d3dcompiler_47.dll"), nullptr);
}

// A copy of the fake compiler sits beside this program (the "game's folder"): the build loads the
// system compiler, never that copy, whose load would leave a marker file.
TEST_F(ShaderBuildTest, ACompilerInTheProgramsFolderIsNeverLoaded) {
  const std::wstring beside = qvngpu::ProgramDir() + L"\\d3dcompiler_47.dll";
  // Without the copy in place the build could not load it by mistake, and the test would pass
  // without showing anything.
  ASSERT_NE(GetFileAttributesW(beside.c_str()), INVALID_FILE_ATTRIBUTES) << "the copy beside the program is missing";
  wchar_t marker[MAX_PATH];
  GetTempPathW(MAX_PATH, marker);
  // The process id keeps test programs that run at the same time from seeing each other's marker,
  // and the delete below removes one left by an earlier process with the same id.
  std::wstring marker_path = std::wstring(marker) + L"qvn-fake-compiler-" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(marker_path.c_str());
  SetEnvironmentVariableW(L"QVN_FAKE_D3DCOMPILER_MARKER", marker_path.c_str());

  ComputeHelperPipelines out;
  // The result is ignored because it depends on the system compiler. Only the marker counts here,
  // and no seam is set, so the build takes its normal way to the compiler.
  BuildComputeHelperPipeline(Build(kDepthGuideStageTexts, 1), status, sizeof(status), &out);
  EXPECT_EQ(GetFileAttributesW(marker_path.c_str()), INVALID_FILE_ATTRIBUTES) << "the copy beside the program was loaded";

  // The marker works: loading the copy by its path leaves it.
  HMODULE copy = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(copy, nullptr);
  FreeLibrary(copy);
  EXPECT_NE(GetFileAttributesW(marker_path.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(marker_path.c_str());
  SetEnvironmentVariableW(L"QVN_FAKE_D3DCOMPILER_MARKER", nullptr);
}

// Zero stays zero and negative values pass unchanged, as they already are failure codes. A
// positive error keeps its low 16 bits under 0x80070000: 126 is 0x7E and gives 0x8007007E, while
// 0x12345 loses its top digit and gives 0x80072345.
TEST(HresultFromWin32, FollowsTheStandardRule) {
  EXPECT_EQ(HresultFromWin32(0), 0);
  EXPECT_EQ(HresultFromWin32(126), static_cast<HRESULT>(0x8007007E));
  EXPECT_EQ(HresultFromWin32(0x12345), static_cast<HRESULT>(0x80072345));
  EXPECT_EQ(HresultFromWin32(-5), -5);
}

}  // namespace
}  // namespace qvn
