/*
 * Carries one frame's cascade work from arming to the owner's Output. Arming sets `cascade_armed`
 * on the frame, and each later stage returns at once when it is clear, so one failure turns the
 * rest of the frame into classic chaining. Prepare and resolve stages swap the chain's current
 * texture for one the cascade owns and leave a pointer to that texture's state word in
 * `stage_state`, where the next stage picks it up. Arming must come first, then the stages in pass
 * order, then the owner's resolve.
 */
#include "ngx/chain_stages/cascade_stages.h"

#include <unknwn.h>

#include <new>

#include "gpu/cascade/adaptive_detail_cascade.h"
#include "gpu/cascade_settings.h"
#include "gpu/codec/codec_contract_cache.h"
#include "gpu/material_lab/material_lab_helper.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/depth_guide/depth_guide_remap_helper.h"
#include "gpu/environment_detail/environment_detail_branch.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "ngx/geometry/dimension_aliases.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr uint32_t kUav = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
constexpr uint32_t kNonPixel = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);
constexpr uint32_t kOwnerResetFlag = 29;

const char* YesNo(bool value) { return value ? "yes" : "no"; }
unsigned long Code(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }
unsigned long long Bytes(uint64_t value) { return static_cast<unsigned long long>(value); }

AdaptiveDetailCascade* CascadeOf(const ChainStageFrame* frame) {
  return frame->pair != nullptr ? frame->pair->detail_cascade : nullptr;
}

// The cascade's status text as a log argument (it may quote a compiler's message).
class StatusText {
 public:
  // A null cascade is accepted because the failure lines are also written when the pair holds
  // none.
  explicit StatusText(const AdaptiveDetailCascade* cascade)
      : text_(cascade != nullptr ? cascade->status() : "cascade not initialized") {}
  const char* c_str() const { return text_.c_str(); }

 private:
  EscapedLogText text_;
};

// A refusal at arming: the pair's cascade latched off, the status word and the count.
void Refuse(ChainStageFrame* frame) {
  // Needs a non-null pair, unlike `FailStage`. The frame's armed flags are left alone because
  // arming cleared them before it got here. The notice fails the arming preconditions on later
  // frames, so a refused setup is not tried again while it stays set.
  frame->pair->cascade_notice = 1;
  CascadeStatus.store(3);
  CascadeFailureCount.fetch_add(1);
}

// The failure action of a stage, after its line was written.
void FailStage(ChainStageFrame* frame) {
  // Only the history goes; the cascade object stays in the pair until the pair's release destroys
  // it. Clearing `cascade_armed` makes the frame's remaining stages return early, so one fault is
  // counted once and not again by each later stage.
  if (AdaptiveDetailCascade* cascade = CascadeOf(frame)) cascade->ResetHistory();
  if (frame->pair != nullptr) frame->pair->cascade_notice = 1;
  frame->cascade_armed = false;
  CascadeStatus.store(3);
  CascadeFailureCount.fetch_add(1);
}

// The foundation (the first pass's intermediate) is read by both programs: it must be in
// NON_PIXEL_SHADER_RESOURCE, tracked in the pair and in `texture` when that names it.
void MakeFoundationReadable(ChainStageFrame* frame, ChainTexture* texture) {
  FeaturePair* pair = frame->pair;
  ID3D12Resource* foundation = pair->private_intermediates[0];
  // A reference, so the store after the barrier updates the pair's own tracking and a second call
  // in the same frame records nothing.
  uint32_t& state = pair->intermediate_states[0];
  if (foundation == nullptr || state == kNonPixel) return;
  // Leaving UNORDERED_ACCESS takes two barriers: the UAV one orders the first pass's writes before
  // later access, then the transition changes the state.
  if (state == kUav) RecordUavBarrier(frame->command_list, foundation);
  RecordTransitionBarrier(frame->command_list, foundation, state, kNonPixel);
  state = kNonPixel;
  // The chain's texture may be the foundation itself, as a second copy of the same state. Left
  // stale, it would later give a barrier whose before-state no longer matches the resource.
  if (texture != nullptr && texture->resource == foundation) texture->state = kNonPixel;
}

// The cascade's texture the engine last got from a stage is tracked by the cascade: the engine's
// view of its state (it recorded its last barrier) goes into the cascade's tracked state, which
// the stage then works on. Any other texture is tracked in `texture` itself.
uint32_t* StateOf(ChainStageFrame* frame, ChainTexture* texture) {
  // `stage_state[0]` is the resource last handed out and `stage_state[1]` points to its state
  // word. Example: a texture handed out in 0x40 that the engine moved to 0x8 has 0x8 in
  // `texture->state`; that value is written to the word before the stage records its own barriers.
  if (texture->resource != nullptr && texture->resource == frame->stage_state[0] && frame->stage_state[1] != nullptr) {
    uint32_t* tracked = static_cast<uint32_t*>(frame->stage_state[1]);
    *tracked = texture->state;
    return tracked;
  }
  return &texture->state;
}

// The state is copied into the texture for the engine, while the pointer is kept for `StateOf`.
// The word behind `state` must therefore stay valid until the next hand-out replaces it.
void HandOut(ChainStageFrame* frame, ChainTexture* texture, ID3D12Resource* resource, uint32_t* state) {
  texture->resource = resource;
  texture->state = *state;
  frame->stage_state[0] = resource;
  frame->stage_state[1] = state;
}

bool DescribeGuide(void* resource, ResourceShape* shape) {
  const DescribeResourceFn describe = ResourceDescriber.load();
  *shape = ResourceShape{};
  // Without an installed describer no guide can be checked, so the guide is left out and the stage
  // runs without it.
  if (resource == nullptr || describe == nullptr) return false;
  if (!describe(static_cast<ID3D12Resource*>(resource), shape)) return false;
  // The shape's width is wider than the binding's 32-bit field: a width of 0x100000000 would be
  // cut to 0 by the cast in the caller, so it is refused here.
  return shape->texture2d && shape->width <= 0xFFFFFFFFull && shape->height != 0;
}

// Every present alias of the group names `resource`.
bool AliasesName(const GuideBindingEntry* entries, int count, const void* resource) {
  // Absent aliases are skipped, so a group with none present passes. The caller tests separately
  // that the guide was resolved and is not null.
  for (int i = 0; i < count; ++i) {
    if (entries[i].present && entries[i].saved != resource) return false;
  }
  return true;
}

void ReleaseDevice(ID3D12Device* device) {
  if (device != nullptr) GuardedInvoke([&] { reinterpret_cast<IUnknown*>(device)->Release(); });
}

// Steps 3 and 4 of arming: the list's device, then the pair's cascade kept or made. True when the
// cascade is ready for this frame.
bool EnsureCascade(ChainStageFrame* frame, FeaturePair* pair, Fp16Codec* codec) {
  // `GetDevice` returns a counted reference, and each way out of this function has to release it
  // exactly once. Each failing exit also calls `Refuse`, which latches the pair; success leaves
  // status and frame flags to the caller.
  const long e = frame->evaluate_number;
  ID3D12Device* device = nullptr;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] {
        hr = frame->command_list->GetDevice(IID_ID3D12Device, reinterpret_cast<void**>(&device));
      })) {
    // After a guarded fault the outputs may be half written, so both are reset; the device pointer
    // must not be released on the strength of such a value.
    hr = E_FAIL;
    device = nullptr;
  }
  if (FAILED(hr) || device == nullptr) {
    ReleaseDevice(device);
    // A success code with a null device is turned into a failure, so the logged code does not read
    // as success.
    if (SUCCEEDED(hr)) hr = E_FAIL;
    Refuse(frame);
    WriteLogLine("evaluate #%ld Adaptive Detail Cascade could not resolve the exact producer command-list device "
                 "(0x%08lX); classic multipass retained",
                 e, Code(hr));
    return false;
  }
  ID3D12Resource* base = codec->color();
  ID3D12Resource* foundation = pair->private_intermediates[0];
  const uint32_t width = codec->work_width(), height = codec->work_height();
  bool ready = false;
  if (AdaptiveDetailCascade* cascade = pair->detail_cascade) {
    // The cascade is tied to the device, the codec's color texture, the foundation and the work
    // size it was made with. On a mismatch it is neither rebuilt nor deleted: the pair keeps it
    // for its release, and the latch keeps it out of use.
    ready = cascade->Matches(device, base, foundation, width, height);
    if (!ready) {
      Refuse(frame);
      WriteLogLine("evaluate #%ld Adaptive Detail Cascade immutable contract changed; classic multipass retained until "
                   "feature refresh",
                   e);
    }
    ReleaseDevice(device);
    return ready;
  }
  uint64_t estimate = 0;
  hr = EstimateCascadeBytes(device, base, &estimate);
  // The budget is checked before anything is allocated. An estimate that does not fit takes the
  // out-of-memory code, so 0x8007000E in the line below can mean the helper budget rather than the
  // device; the logged byte counts tell which.
  if (SUCCEEDED(hr) && !HelperBudgetAllows(CommittedHelperBytes, estimate)) hr = kOutOfMemory;
  if (FAILED(hr)) {
    Refuse(frame);
    WriteLogLine("evaluate #%ld Adaptive Detail Cascade preflight failed (0x%08lX estimated=%llu current=%llu "
                 "budget=%llu); classic multipass retained",
                 e, Code(hr), Bytes(estimate), Bytes(CommittedHelperBytes), Bytes(kHelperBudgetBytes));
    ReleaseDevice(device);
    return false;
  }
  AdaptiveDetailCascade* cascade = new (std::nothrow) AdaptiveDetailCascade();
  if (cascade == nullptr) {
    Refuse(frame);
    WriteLogLine("evaluate #%ld Adaptive Detail Cascade initialization failed: %s (0x%08lX); classic multipass "
                 "retained",
                 e, "CPU allocation failed", Code(kOutOfMemory));
    ReleaseDevice(device);
    return false;
  }
  hr = cascade->Initialize(device, base, foundation, width, height);
  // Released before the result is looked at, so success and failure both drop this function's
  // reference here.
  ReleaseDevice(device);
  if (FAILED(hr)) {
    Refuse(frame);
    WriteLogLine("evaluate #%ld Adaptive Detail Cascade initialization failed: %s (0x%08lX); classic multipass "
                 "retained",
                 e, StatusText(cascade).c_str(), Code(hr));
    // Deleted only after the line above has read the cascade's status text.
    delete cascade;
    return false;
  }
  // The pointer is stored only once `Initialize` has succeeded, so a reader holding the lock
  // cannot find a half-built cascade. The bytes are added after that as well, so a failed attempt
  // leaves the committed total unchanged.
  EnterCriticalSection(&FeaturePairLock);
  pair->detail_cascade = cascade;
  LeaveCriticalSection(&FeaturePairLock);
  CommittedHelperBytes += estimate;
  WriteLogLine("evaluate #%ld Adaptive Detail Cascade initialized: %s; estimated=%llu total=%llu budget=%llu", e,
               StatusText(cascade).c_str(), Bytes(estimate), Bytes(CommittedHelperBytes), Bytes(kHelperBudgetBytes));
  return true;
}

}  // namespace

void BuildDepthGuideBinding(const ChainStageFrame& frame, uint32_t pass_index, CascadeGuideBinding* out) {
  *out = CascadeGuideBinding{};
  CascadeGuideBinding& binding = *out;
  // On this early return the binding stays empty, with no guide marked present, which the resolve
  // receives as a stage without guides. The index is checked before `passes` is read with it.
  if (frame.guides == nullptr || frame.scale == nullptr || frame.passes == nullptr ||
      pass_index >= static_cast<uint32_t>(kPassSettingsCount)) {
    return;
  }
  const GuideBindingSnapshot& guides = *frame.guides;
  const MotionVectorScaleSnapshot& scale = *frame.scale;
  const PassSettings& pass = frame.passes[pass_index];
  ResourceShape shape{};
  // Entries 0 and 1 are the depth aliases, entries 2 to 4 the motion ones. `DescribeGuide` comes
  // last so that it runs only for a guide that passed the cheaper tests, and it clears `shape`,
  // which both groups share.
  if (pass.use_depth != 0 && guides.depth_resolved && guides.depth != nullptr &&
      AliasesName(guides.entries, 2, guides.depth) && DescribeGuide(guides.depth, &shape)) {
    binding.depth_resource = static_cast<ID3D12Resource*>(guides.depth);
    binding.depth_format = shape.format;
    binding.depth_width = static_cast<uint32_t>(shape.width);
    binding.depth_height = shape.height;
    binding.has_depth = true;
  }
  if (pass.use_motion_vectors != 0 && guides.motion_resolved && guides.motion_vectors != nullptr &&
      AliasesName(guides.entries + 2, 3, guides.motion_vectors) && scale.any_valid && !scale.inconsistent &&
      DescribeGuide(guides.motion_vectors, &shape)) {
    binding.motion_resource = static_cast<ID3D12Resource*>(guides.motion_vectors);
    binding.motion_format = shape.format;
    binding.motion_width = static_cast<uint32_t>(shape.width);
    binding.motion_height = shape.height;
    binding.has_motion = true;
  }
  const bool multiplied = pass.override_mvec_scale != 0;
  const float mx = multiplied ? ClampMotionVectorScaleMultiplier(pass.mvec_scale_x_multiplier) : 1.0f;
  const float my = multiplied ? ClampMotionVectorScaleMultiplier(pass.mvec_scale_y_multiplier) : 1.0f;
  // The first valid pair wins and later ones are ignored. Example: pairs (invalid), (2, 3), (4, 4)
  // without the override bind 2 and 3. The scale is filled in even when no motion guide was bound;
  // with no valid pair it keeps its initial value.
  for (const MotionVectorScalePair& pair : scale.pairs) {
    if (!pair.valid) continue;
    // A product that is not finite is bound as 0 by the cascade.
    binding.motion_scale_x = pair.x * mx;
    binding.motion_scale_y = pair.y * my;
    break;
  }
}

void ArmCascadeStage(ChainStageFrame* frame) {
  // Cleared before any return, so a frame that is not armed below cannot carry a flag from earlier
  // use.
  frame->cascade_armed = frame->cascade_armed_at_setup = false;
  // 1.
  if (!frame->cascade_requested) {
    CascadeStatus.store(2);
    return;
  }
  FeaturePair* pair = frame->pair;
  if (pair == nullptr) {
    CascadeStatus.store(3);
    return;
  }
  Fp16Codec* codec = pair->format_codec;
  // 2.-4.
  const bool preconditions = frame->command_list != nullptr && pair->standalone != 0 && codec != nullptr &&
                             codec->color() != nullptr && pair->private_intermediates[0] != nullptr &&
                             pair->cascade_notice == 0;
  // The order matters: `EnsureCascade` uses the command list, the codec and the foundation without
  // testing them. A pair that was latched earlier fails the preconditions and goes to step 6
  // without another attempt or another failure count.
  if (preconditions && EnsureCascade(frame, pair, codec)) {
    // 5.
    if (frame->caller_reset != 0 || pair->history_reset[kOwnerResetFlag] != 0) pair->detail_cascade->ResetHistory();
    CascadeStatus.store(0);
    frame->cascade_armed = frame->cascade_armed_at_setup = true;
    if (pair->cascade_armed_logged == 0) {
      WriteLogLine("evaluate #%ld Adaptive Detail Cascade armed: quality=%s passes=%ld renderer anchor plus independent "
                   "Foundation/Meso/Fine/Micro contexts",
                   frame->evaluate_number, CascadeQualityName(frame->cascade->quality),
                   static_cast<long>(frame->pass_count));
      pair->cascade_armed_logged = 1;
    }
    return;
  }
  // 6.
  CascadeStatus.store(3);
  // A refusal in `EnsureCascade` comes through here too, after writing its own line. The armed and
  // unavailable lines share one flag, so whichever comes first for the pair uses it up and the
  // other is not written.
  if (pair->cascade_armed_logged == 0) {
    WriteLogLine("evaluate #%ld Adaptive Detail Cascade unavailable for this feature (standalone=%s codec=%s); "
                 "classic multipass retained",
                 frame->evaluate_number, YesNo(pair->standalone != 0), YesNo(codec != nullptr));
    pair->cascade_armed_logged = 1;
  }
}

void PrepareCascadeStage(ChainStageFrame* frame, uint32_t stage, ChainTexture* input) {
  if (!frame->cascade_armed || input == nullptr || frame->pair == nullptr) return;
  AdaptiveDetailCascade* cascade = CascadeOf(frame);
  ID3D12Resource* out = nullptr;
  uint32_t* out_state = nullptr;
  // Starts as a failure so that a missing cascade takes the failure path below with a meaningful
  // code.
  HRESULT hr = E_POINTER;
  if (cascade != nullptr) {
    // Must run before `StateOf`: the input can be the foundation itself, and its new state then
    // has to be in `input->state` when the stage receives it.
    MakeFoundationReadable(frame, input);
    uint32_t* state = StateOf(frame, input);
    hr = cascade->PrepareExpertStage(frame->command_list, input->resource, state, stage, *frame->cascade, &out,
                                     &out_state);
    // Copied back on failure too, because the stage may have recorded barriers before it failed
    // and the chain goes on using this same texture.
    input->state = *state;
  }
  // A success code without both the texture and its state word counts as a failure, since there
  // would be nothing to hand on.
  if (SUCCEEDED(hr) && out != nullptr && out_state != nullptr) {
    HandOut(frame, input, out, out_state);
    return;
  }
  // Picks the wording only. With 4 passes, stage 3 gives 3 + 1 == 4 and is the owner's input;
  // stages 1 and 2 take the other line.
  if (stage + 1 == static_cast<uint32_t>(frame->pass_count)) {
    WriteLogLine("evaluate #%ld Adaptive Detail final stage %u preparation failed: %s (0x%08lX); owner uses current "
                 "reconstruction",
                 frame->evaluate_number, stage, StatusText(cascade).c_str(), Code(hr));
  } else {
    WriteLogLine("evaluate #%ld Adaptive Detail stage %u preparation failed: %s (0x%08lX); remaining stages use classic "
                 "chaining",
                 frame->evaluate_number, stage, StatusText(cascade).c_str(), Code(hr));
  }
  FailStage(frame);
}

void ResolveCascadeStage(ChainStageFrame* frame, uint32_t stage, int32_t reset, ChainTexture* output) {
  if (!frame->cascade_armed || output == nullptr || frame->pair == nullptr) return;
  AdaptiveDetailCascade* cascade = CascadeOf(frame);
  ID3D12Resource* out = nullptr;
  uint32_t* out_state = nullptr;
  HRESULT hr = E_POINTER;
  if (cascade != nullptr) {
    MakeFoundationReadable(frame, output);
    CascadeGuideBinding guides;
    // The stage number doubles as the pass index, so the guides follow the settings of the pass
    // that was just run.
    BuildDepthGuideBinding(*frame, stage, &guides);
    uint32_t* state = StateOf(frame, output);
    hr = cascade->ResolveExpertStage(frame->command_list, output->resource, state, stage, reset != 0, *frame->cascade,
                                     guides, &out, &out_state);
    output->state = *state;
  }
  if (SUCCEEDED(hr) && out != nullptr && out_state != nullptr) {
    HandOut(frame, output, out, out_state);
    return;
  }
  WriteLogLine("evaluate #%ld Adaptive Detail stage %u resolution failed: %s (0x%08lX); raw neural candidate retained",
               frame->evaluate_number, stage, StatusText(cascade).c_str(), Code(hr));
  // `HandOut` was not reached, so `output` still names the pass's own result and the chain
  // continues from it.
  FailStage(frame);
}

void ResolveCascadeIntoOwnerStage(ChainStageFrame* frame, ID3D12Resource* owner_output, int32_t reset) {
  if (!frame->cascade_armed || frame->pair == nullptr) return;
  AdaptiveDetailCascade* cascade = CascadeOf(frame);
  // The owner is the last pass: with 4 passes this is stage 3.
  const uint32_t stage = static_cast<uint32_t>(frame->pass_count - 1);
  // The two results start apart so the log can tell them from each other: with no cascade, resolve
  // reports E_POINTER and commit, never attempted, reports success.
  HRESULT resolve = E_POINTER;
  HRESULT commit = S_OK;
  if (cascade != nullptr) {
    // No chain texture is passed, because the owner's output is tracked by the local state below.
    MakeFoundationReadable(frame, nullptr);
    CascadeGuideBinding guides;
    BuildDepthGuideBinding(*frame, stage, &guides);
    // One state word runs through the resolve and both copies, so each step starts from the state
    // the step before it left the owner's output in.
    uint32_t state = kUav;
    ID3D12Resource* out = nullptr;
    uint32_t* out_state = nullptr;
    resolve = cascade->ResolveExpertStage(frame->command_list, owner_output, &state, stage, reset != 0,
                                          *frame->cascade, guides, &out, &out_state);
    // The copy below needs a separate source; a missing result, or one that is the owner's output
    // itself, is treated as a failed resolve.
    if (SUCCEEDED(resolve) && (out == nullptr || out == owner_output)) resolve = E_POINTER;
    if (SUCCEEDED(resolve)) {
      commit = cascade->CopyResolvedOutputTo(frame->command_list, owner_output, &state);
      // Runs after the normal copy and writes to the same output, so with a debug view chosen the
      // capture is what ends up there.
      if (SUCCEEDED(commit) && frame->cascade->debug_view != 0) {
        commit = cascade->CopyDebugCaptureTo(frame->command_list, owner_output, &state);
      }
    }
  }
  if (FAILED(resolve) || FAILED(commit)) {
    WriteLogLine("evaluate #%ld Adaptive Detail final stage %u failed: %s (resolve=0x%08lX commit=0x%08lX); raw owner "
                 "output retained",
                 frame->evaluate_number, stage, StatusText(cascade).c_str(), Code(resolve), Code(commit));
    FailStage(frame);
    return;
  }
  CascadeStatus.store(1);
  // `fetch_add` returns the count before the addition, so the first resolved frame is number 1.
  const uint32_t n = CascadeResolvedFrameCount.fetch_add(1) + 1;
  if (FirstThenEvery(static_cast<uint32_t>(n), 3, 600)) {
    // Reaching this point implies a cascade, since without one `resolve` would still be E_POINTER.
    // The first three timings are the prepare times and the last three the resolve times.
    const double* t = cascade->stage_timings();
    WriteLogLine("evaluate #%ld Adaptive Detail frame #%ld resolved: quality=%s stages=%u last=%u history=%s depth=%s "
                 "motion=%s CPU prepare=(%.3f,%.3f,%.3f)ms resolve=(%.3f,%.3f,%.3f)ms",
                 frame->evaluate_number, static_cast<long>(n), CascadeQualityName(frame->cascade->quality),
                 static_cast<unsigned>(cascade->resolve_count()), cascade->last_stage(),
                 cascade->last_history_accepted() ? "yes" : "reset/unavailable", YesNo(cascade->last_depth_bound()),
                 YesNo(cascade->last_motion_bound()), t[0], t[1], t[2], t[3], t[4], t[5]);
  }
}

void DestroyPairHelper(PairHelperKind kind, void* helper) {
  // A `void*` has to be cast back to its real type for the right destructor to run, so `kind` must
  // match what `helper` points to. A null helper is harmless, as deleting null does nothing.
  if (kind == PairHelperKind::kAdaptiveDetailCascade) delete static_cast<AdaptiveDetailCascade*>(helper);
  if (kind == PairHelperKind::kDepthGuideRemap) delete static_cast<DepthGuideRemapHelper*>(helper);
  if (kind == PairHelperKind::kEnvironmentDetail) delete static_cast<EnvironmentDetailBranch*>(helper);
  if (kind == PairHelperKind::kMaterialLab) delete static_cast<MaterialLabHelper*>(helper);
}

void InstallCascadeStages() {
  // Starts from a copy of the current table, so entries set by others survive. Another installer
  // must not change the table between this read and the final set, or its change would be
  // overwritten.
  ChainStageServices services = CurrentChainStageServices();
  services.arm_cascade = &ArmCascadeStage;
  services.prepare_cascade_input = &PrepareCascadeStage;
  services.resolve_cascade_stage = &ResolveCascadeStage;
  services.resolve_cascade_into_owner = &ResolveCascadeIntoOwnerStage;
  services.destroy_helper = &DestroyPairHelper;
  SetChainStageServices(services);
}

}  // namespace qvn
