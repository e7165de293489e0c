// Stand-in COM objects for the unwrapping tests: a configurable object that answers chosen
// interface ids with itself or another object, raises inside QueryInterface (before or after
// handing back a referenced pointer) or inside Release, or hands back a pointer together with a
// failure code; and wrapper chains over any inner object (a fake, or a
// real Direct3D 12 device, queue or command list under Wine) in the way proxies wrap theirs.
// Every object counts its references so that tests can check that none is left held.
// Used by native tests and under Wine alike; objects live wherever the test puts them and are
// never deleted by a release.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "intercept/canonical/com_unwrap.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qvnfake {

using qvn::ComGuid;
using qvn::ComUnknown;

constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);
constexpr int32_t kInvalidPointer = static_cast<int32_t>(0x80004003);
constexpr uint32_t kForeignFaultCode = 0xE0515651;

// A fault raised by foreign code: a structured exception on Windows, a C++ exception natively
// (the only kind native builds have).
[[noreturn]] inline void RaiseForeignFault() {
#if defined(_WIN32)
  RaiseException(kForeignFaultCode, 0, 0, nullptr);
#endif
  throw kForeignFaultCode;
}

// Some interface id of the "native" kind a test asks for.
constexpr ComGuid kFakeDeviceIid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class FakeComObject final : public ComUnknown {
 public:
  enum class Mode { kAnswer, kRaise, kFailWithResult, kRaiseAfterResult };

  // Answer `iid` with `target` (this when null).
  FakeComObject& Answer(const ComGuid& iid, ComUnknown* target = nullptr, Mode mode = Mode::kAnswer) {
    answers_.push_back({iid, target != nullptr ? target : this, mode});
    return *this;
  }
  FakeComObject& RaiseOn(const ComGuid& iid) { return Answer(iid, nullptr, Mode::kRaise); }
  // Wrap `inner`: hold one reference on it (take over the caller's when `adopt`) and answer
  // `via` with it.
  FakeComObject& Wrap(const ComGuid& via, ComUnknown* inner, bool adopt = false) {
    if (!adopt) inner->AddRef();
    held_.push_back(inner);
    return Answer(via, inner);
  }
  // The object answers IUnknown with `identity` instead of itself (a tear-off interface).
  void SetIdentity(ComUnknown* identity) { identity_ = identity; }

  int32_t QueryInterface(const ComGuid& iid, void** out) override {
    if (out == nullptr) return kInvalidPointer;
    *out = nullptr;
    ++queries;
    for (const Entry& e : answers_) {
      if (!(e.iid == iid)) continue;
      if (e.mode == Mode::kRaise) RaiseForeignFault();
      e.target->AddRef();
      *out = e.target;
      if (e.mode == Mode::kRaiseAfterResult) RaiseForeignFault();
      return e.mode == Mode::kFailWithResult ? kNoInterface : 0;
    }
    if (iid == qvn::d3d12::kIidUnknown) {
      ComUnknown* identity = identity_ != nullptr ? identity_ : this;
      identity->AddRef();
      *out = identity;
      return 0;
    }
    return kNoInterface;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override {
    if (--refs == 0) {
      for (ComUnknown* inner : held_) inner->Release();
      held_.clear();
    }
    if (raise_on_release) RaiseForeignFault();  // after the count dropped
    return refs;
  }

  uint32_t refs = 1;     // the creator's reference
  uint32_t queries = 0;  // QueryInterface calls seen
  bool raise_on_release = false;

 private:
  struct Entry {
    ComGuid iid;
    ComUnknown* target;
    Mode mode;
  };
  std::vector<Entry> answers_;
  std::vector<ComUnknown*> held_;
  ComUnknown* identity_ = nullptr;
};

// A chain of `length` wrappers over `inner`, each answering `via` with the next one inward:
// Outer() is the outermost wrapper, At(length - 1) the one that wraps `inner` directly. Each
// wrapper's one reference belongs to the wrapper outside it (the test's, for the outermost), so
// releasing Outer() takes the whole chain down and drops the one reference it holds on `inner`.
class WrapperChain {
 public:
  WrapperChain(ComUnknown* inner, uint32_t length, const ComGuid& via) {
    for (uint32_t i = 0; i < length; ++i) wrappers_.push_back(std::make_unique<FakeComObject>());
    for (uint32_t i = length; i-- > 0;)
      if (i + 1 < length)
        wrappers_[i]->Wrap(via, wrappers_[i + 1].get(), /*adopt=*/true);
      else
        wrappers_[i]->Wrap(via, inner);
  }
  FakeComObject* Outer() { return wrappers_.front().get(); }
  FakeComObject* At(uint32_t i) { return wrappers_[i].get(); }
  uint32_t Length() const { return static_cast<uint32_t>(wrappers_.size()); }
  // True when every wrapper holds exactly its one owner's reference.
  bool NoExtraReferences() const {
    for (const auto& w : wrappers_)
      if (w->refs != 1) return false;
    return true;
  }

 private:
  std::vector<std::unique_ptr<FakeComObject>> wrappers_;
};

#if defined(_WIN32)
// A COM object of any interface whose IUnknown works (every interface id is answered with the
// object itself, references are counted) and whose every further method raises, so it stands
// for a foreign object that faults inside its methods. HandBackThenRaise(slot, object) makes the
// method in `slot`, one of the (this, riid, void** out) form such as GetDevice (slot 7 of every
// Direct3D 12 device child), first AddRef `object` into *out and only then raise.
struct RaisingComObject {
  RaisingComObject() {
    for (void*& slot : vtable) slot = reinterpret_cast<void*>(&Raise);
    vtable[0] = reinterpret_cast<void*>(&QueryInterfaceSlot);
    vtable[1] = reinterpret_cast<void*>(&AddRefSlot);
    vtable[2] = reinterpret_cast<void*>(&ReleaseSlot);
  }
  RaisingComObject(const RaisingComObject&) = delete;
  RaisingComObject& operator=(const RaisingComObject&) = delete;

  void HandBackThenRaise(unsigned slot, ComUnknown* object) {
    hand_back = object;
    vtable[slot] = reinterpret_cast<void*>(&HandBackSlot);
  }
  // The object as a COM pointer (its first word is the interface table).
  void* Pointer() { return this; }

  void** interface_table = vtable;  // first member: the object's vtable pointer
  void* vtable[64];
  ComUnknown* hand_back = nullptr;
  uint32_t refs = 1;

 private:
  static int32_t QueryInterfaceSlot(RaisingComObject* self, const ComGuid*, void** out) {
    ++self->refs;
    *out = self;
    return 0;
  }
  static uint32_t AddRefSlot(RaisingComObject* self) { return ++self->refs; }
  static uint32_t ReleaseSlot(RaisingComObject* self) { return --self->refs; }
  static void Raise() { RaiseException(kForeignFaultCode, 0, 0, nullptr); }
  static void HandBackSlot(RaisingComObject* self, const void*, void** out) {
    self->hand_back->AddRef();
    *out = self->hand_back;
    Raise();
  }
};
#endif

}  // namespace qvnfake
