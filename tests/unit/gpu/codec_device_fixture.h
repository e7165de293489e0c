// The fixture of the colour codec tests on the real Direct3D 12 device under Wine: the device with
// typed-store support reported, the codec programs forgotten before and after every test, and a
// compile function that turns every program into the hand-assembled copy program.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/codec_object/codec_programs.h"
#include "gpu/shader_build/shader_compiler.h"
#include "testbed/dxbc_copy/copy_program.h"
#include "tests/unit/gpu/d3d12_test_world.h"

namespace qvn {

// A blob of our own for the injected compile function.
class TestBlob final : public ID3D10Blob {
 public:
  TestBlob(const void* data, size_t size) : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  ULONG refs_ = 1;
  std::vector<uint8_t> bytes_;
};

inline int g_compiles = 0;
inline std::vector<std::string> g_entries;

// Every program compiles to the copy program.
inline HRESULT WINAPI CompileToCopyProgram(const void*, SIZE_T, const char*, const void*, void*, const char* entry,
                                    const char* target, UINT, UINT, ID3D10Blob** code, ID3D10Blob** errors) {
  ++g_compiles;
  g_entries.push_back(std::string(entry) + "/" + target);
  *errors = nullptr;
  *code = new TestBlob(qvntestbed::kCopyProgram, qvntestbed::kCopyProgramSize);
  return S_OK;
}

class CodecDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!world.Create()) GTEST_SKIP() << "no Direct3D 12 device";
    typed_stores = std::make_unique<qvngpu::TypedStoreReport>(world.device);
    ResetCodecProgramsForTesting();
    g_compiles = 0;
    g_entries.clear();
  }
  void TearDown() override {
    SetShaderCompilerSeamForTesting(nullptr);
    ResetCodecProgramsForTesting();
    typed_stores.reset();
  }
  void UseCopyProgram() {
    seam.compile = CompileToCopyProgram;
    SetShaderCompilerSeamForTesting(&seam);
  }
  ID3D12Resource* GameTexture(UINT64 width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R16G16B16A16_FLOAT,
                              D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
    ID3D12Resource* r = world.Texture(width, height, format, flags, D3D12_RESOURCE_STATE_COPY_DEST);
    if (r) world.keep.push_back(r);
    return r;
  }

  qvngpu::D3D12World world;
  std::unique_ptr<qvngpu::TypedStoreReport> typed_stores;
  ShaderCompilerSeam seam;
};

}  // namespace qvn
