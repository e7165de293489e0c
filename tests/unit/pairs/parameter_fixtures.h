// Parameter objects for the geometry, pass-control and pair tests: the add-on's own map, and a
// foreign object over it whose Set silently does nothing for one chosen key (as a runtime's
// object that refuses a key would).
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "ngx/parameter_map.h"

namespace qvntest {

// Provides two parameter objects with awkward behaviour and the helpers that fill an object with a
// consistent set of keys. DeafParameters forwards to an inner map and filters writes but not
// reads, while StrictParameters keeps its own store and remembers the type of every value. A test
// fills the object, hands it to the code under test through the common interface and then reads
// back what is left. On a deaf object the filling has to go through map() or come before the deaf
// key is set, or that key's first value is lost as well.
class DeafParameters final : public NVSDK_NGX_Parameter {
 public:
  explicit DeafParameters(std::string deaf_key = "") : deaf_(std::move(deaf_key)) {}
  // Writes made on the returned map skip the deaf check, so a test can still give the deaf key a
  // value.
  qvn::NgxParameterMap& map() { return map_; }
  // Affects writes from now on; a value already stored under the key stays readable. An object can
  // thus accept one write and lose the next.
  void SetDeafKey(std::string key) { deaf_ = std::move(key); }

  void SetVoidPointer(const char* n, void* v) override { if (Hears(n)) map_.SetVoidPointer(n, v); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override { if (Hears(n)) map_.SetD3d12Resource(n, v); }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) override { if (Hears(n)) map_.SetD3d11Resource(n, v); }
  void SetI(const char* n, int v) override { if (Hears(n)) map_.SetI(n, v); }
  void SetUI(const char* n, unsigned int v) override { if (Hears(n)) map_.SetUI(n, v); }
  void SetD(const char* n, double v) override { if (Hears(n)) map_.SetD(n, v); }
  void SetF(const char* n, float v) override { if (Hears(n)) map_.SetF(n, v); }
  void SetULL(const char* n, unsigned long long v) override { if (Hears(n)) map_.SetULL(n, v); }
  // Reads are not filtered: the deaf key answers with its old value, so a lost write shows only
  // when it is read back.
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return map_.GetVoidPointer(n, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override {
    return map_.GetD3d12Resource(n, v);
  }
  NVSDK_NGX_Result GetD3d11Resource(const char* n, ID3D11Resource** v) const override {
    return map_.GetD3d11Resource(n, v);
  }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return map_.GetI(n, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return map_.GetUI(n, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return map_.GetD(n, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return map_.GetF(n, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return map_.GetULL(n, v); }
  void Reset() override { map_.Reset(); }

 private:
  // An empty deaf key means that no write is dropped. The null test must stay before the
  // comparison, because comparing a std::string with a null pointer is undefined.
  bool Hears(const char* name) const { return deaf_.empty() || name == nullptr || deaf_ != name; }
  qvn::NgxParameterMap map_;
  std::string deaf_;
};

// A foreign object whose getters find a value only under the type it was stored with (as the
// game providers' objects do).
class StrictParameters final : public NVSDK_NGX_Parameter {
 public:
  // The number is the type tag. Setter and getter of one type must use the same tag, and no two
  // types may share one, or the strictness is lost.
  void SetVoidPointer(const char* n, void* v) override { Put(n, 0, reinterpret_cast<uintptr_t>(v)); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) override { Put(n, 1, reinterpret_cast<uintptr_t>(v)); }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) override { Put(n, 2, reinterpret_cast<uintptr_t>(v)); }
  // Going through uint32_t avoids sign extension: -5 is kept as 0x00000000FFFFFFFB, and its low
  // four bytes read back as -5.
  void SetI(const char* n, int v) override { Put(n, 3, static_cast<uint32_t>(v)); }
  void SetUI(const char* n, unsigned int v) override { Put(n, 4, v); }
  void SetD(const char* n, double v) override { Put(n, 5, Bits(v)); }
  void SetF(const char* n, float v) override { Put(n, 6, Bits(v)); }
  void SetULL(const char* n, unsigned long long v) override { Put(n, 7, v); }
  NVSDK_NGX_Result GetVoidPointer(const char* n, void** v) const override { return Take(n, 0, v); }
  NVSDK_NGX_Result GetD3d12Resource(const char* n, ID3D12Resource** v) const override { return Take(n, 1, v); }
  NVSDK_NGX_Result GetD3d11Resource(const char* n, ID3D11Resource** v) const override { return Take(n, 2, v); }
  NVSDK_NGX_Result GetI(const char* n, int* v) const override { return Take(n, 3, v); }
  NVSDK_NGX_Result GetUI(const char* n, unsigned int* v) const override { return Take(n, 4, v); }
  NVSDK_NGX_Result GetD(const char* n, double* v) const override { return Take(n, 5, v); }
  NVSDK_NGX_Result GetF(const char* n, float* v) const override { return Take(n, 6, v); }
  NVSDK_NGX_Result GetULL(const char* n, unsigned long long* v) const override { return Take(n, 7, v); }
  void Reset() override { values_.clear(); }

 private:
  template <typename T>
  static uint64_t Bits(T v) {
    // Zeroed first because a float fills only four of the eight bytes.
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    return bits;
  }
  // One entry per name: a later write replaces both value and type, so SetUI after SetI hides the
  // name from GetI. The name becomes a std::string and must not be null.
  void Put(const char* n, int type, uint64_t bits) { values_[n] = {type, bits}; }
  template <typename T>
  NVSDK_NGX_Result Take(const char* n, int type, T* out) const {
    auto it = values_.find(n);
    if (it == values_.end() || it->second.first != type) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    // Copies the first sizeof(T) bytes, which for the 32-bit integers are the low half on a
    // little-endian machine. A missing name or another type has already returned, leaving the
    // output untouched.
    std::memcpy(out, &it->second.second, sizeof(T));
    return NVSDK_NGX_Result_Success;
  }
  std::map<std::string, std::pair<int, uint64_t>> values_;
};

// Every size alias = (w, h) for a native contract, or the upscaling layout in -> out.
inline void SetContract(NVSDK_NGX_Parameter* p, unsigned in_w, unsigned in_h, unsigned out_w, unsigned out_h,
                        float ratio, int upscaling) {
  // Only 1 selects the upscaling layout. Any other value is stored as given, but DLSSNR.Width and
  // DLSSNR.Height then follow the input and no quality is written.
  const bool up = upscaling == 1;
  p->SetUI("Width", in_w);
  p->SetUI("Height", in_h);
  p->SetUI("OutWidth", out_w);
  p->SetUI("OutHeight", out_h);
  p->SetUI("DLSSNR.Width", up ? out_w : in_w);
  p->SetUI("DLSSNR.Height", up ? out_h : in_h);
  p->SetUI("DLSSNR.InputWidth", in_w);
  p->SetUI("DLSSNR.InputHeight", in_h);
  p->SetUI("DLSSNR.OutputWidth", out_w);
  p->SetUI("DLSSNR.OutputHeight", out_h);
  p->SetUI("DLSSNR.Output.Width", out_w);
  p->SetUI("DLSSNR.Output.Height", out_h);
  // The ratio is input over output, 1280 / 2560 = 0.5, but it is taken from the caller and not
  // computed, so a test can pass one that disagrees with the sizes.
  p->SetF("DLSSNR.ScalingRatio", ratio);
  p->SetF("DLSSNR.Scale", ratio);
  p->SetI("DLSSNR.Upscaling", upscaling);
  // Nothing is erased in the other case, so an object filled for upscaling earlier keeps its old
  // quality.
  if (up) p->SetUI("PerfQualityValue", 1);
}
inline void SetNative(NVSDK_NGX_Parameter* p, unsigned w, unsigned h) { SetContract(p, w, h, w, h, 1.0f, 0); }

inline void SetTuningKeys(NVSDK_NGX_Parameter* p) {
  p->SetUI("DLSSNR.Hint.Render.Preset", 0);
  p->SetUI("DLSSNR.Style", 0);
  p->SetF("DLSSNR.Intensity", 1.0f);
  p->SetF("DLSSNR.LocalToneStrength", 0.5f);
  p->SetF("DLSSNR.LocalStructureStrength", 0.5f);
  p->SetF("DLSSNR.SkinStructureStrength", 0.5f);
  p->SetUI("DLSSNR.UseAutoMask", 0);
  p->SetUI("DLSSNR.UICorrection", 0);
}

}  // namespace qvntest
