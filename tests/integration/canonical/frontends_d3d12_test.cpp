// The canonical object front-ends under Wine: the fake host's device, queue and swapchain objects
// report real Direct3D 12 objects (or wrappers over them) as their native objects, and the
// front-ends register, relate, describe and remove them.
#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "host/addon_state.h"
#include "host/lifecycle_shadow.h"
#include "host/locks.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/thread/thread_state.h"
#include "testbed/com_wrappers/fake_com.h"
#include "testbed/fake_host/fake_objects.h"
#include "tests/integration/canonical/interposer_notifications.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {

// The one add-on word the front-ends read, for a program that links them without the add-on.
std::atomic<uint32_t> StreamlineLoadOrder{0};

namespace {

using qvnfake::FakeComObject;

// Host objects report their native object as a 64-bit integer, so the pointer goes in bit for bit.
// No reference is taken: the object must outlive each use of the host object that names it.
uint64_t Native(void* object) { return reinterpret_cast<uint64_t>(object); }
// A plain reinterpretation with no AddRef. It relies on ComUnknown having the vtable layout of
// IUnknown.
ComUnknown* Com(IUnknown* object) { return reinterpret_cast<ComUnknown*>(object); }

// Counts captured lines, not occurrences: a line that holds the text twice counts once. SetUp does
// not clear the capture, so a test that needs an exact count either compares with an earlier count
// or runs in a fresh process when other tests write the same text.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

// Scans the slots for a live entry with this id. The result points into the registry itself, not
// to a copy, so the next registration or removal can change what it shows; look the entry up again
// after such a step, or save the field by value first.
const CanonicalObjectEntry* EntryById(uint64_t id) {
  for (const CanonicalObjectEntry& e : ProcessCanonicalRegistry.objects)
    if (e.live && e.id == id) return &e;
  // An id of 0, which IdOf gives for an unregistered pointer, also ends here, so asserting that
  // the entry is not null covers a failed registration too.
  return nullptr;
}

// Gives 0 when the pointer is not registered under this kind. Two pointers that give the same id
// are aliases of one canonical object, which is how the tests check that wrapper and native
// pointer meet.
uint64_t IdOf(uint32_t kind, const void* pointer) {
  return FindCanonicalId(ProcessCanonicalRegistry, kind, pointer);
}

// The references a real Direct3D 12 object holds.
ULONG RefCount(IUnknown* object) {
  // COM has no call that reads the count, but Release returns what is left. With three references
  // held, AddRef makes it four and Release returns three. Compare two readings rather than
  // trusting one absolute value, since the runtime may hold references of its own.
  object->AddRef();
  return object->Release();
}

// A host object (of any of the host's interfaces) whose every method raises.
struct RaisingHostObject {
  // Fills the whole table, so a call lands in Raise whichever interface the object is passed as
  // and whichever method is called.
  RaisingHostObject() {
    for (void*& slot : vtable) slot = reinterpret_cast<void*>(&Raise);
  }
  // No conversion takes place: the callee simply reads the first word of this object as its vtable
  // pointer.
  template <typename T>
  T* As() {
    return reinterpret_cast<T*>(this);
  }
  // Must stay the first member, and the struct must have no virtual methods, because a virtual
  // call looks for the table in the object's first word. Do not copy the object: the copy would
  // still point at the table of the original.
  void** interface_table = vtable;
  // Has to be at least as long as the largest host interface; a call to a slot past the end would
  // jump to whatever lies behind the array.
  void* vtable[128];

  // One function without parameters serves every signature, because control leaves through the
  // structured exception and the caller never gets a return value.
  static void Raise() { RaiseException(qvnfake::kForeignFaultCode, 0, 0, nullptr); }
};

// Some front-end state lives once per process and is never reset (the Present evidence, its
// once-logged line, the new-object log limits). Behaviour of that state is checked in a fresh
// process of this program, through GoogleTest's death-test machinery: `check` runs there and
// returns what went wrong (empty when nothing did), which the parent shows on failure.
#define EXPECT_IN_FRESH_PROCESS(check)                                  \
  EXPECT_EXIT(                                                          \
      {                                                                 \
        const std::string problem = (check)();                          \
        std::fputs(problem.c_str(), stderr);                            \
        std::fflush(stderr);                                            \
        std::_Exit(problem.empty() ? 0 : 1);                            \
      },                                                                \
      ::testing::ExitedWithCode(0), "")

// Appends `what` to `problems` when `ok` is false.
void Require(std::string& problems, bool ok, const std::string& what) {
  // Failures are gathered rather than ending the check, so the steps after a failed one still run.
  // The string stays empty only when every requirement held, and the exit code of the fresh
  // process depends on that.
  if (!ok) problems += what + "\n";
}

// Without a parent the window is a frameless popup, so its client rectangle is exactly the size
// asked for; the size tests rely on that. With a parent it is a child window, whose root is
// another window. STATIC is a system class and needs no registration.
HWND CreateTestWindow(HWND parent, int width, int height) {
  return CreateWindowExW(0, L"STATIC", L"qvn", parent != nullptr ? WS_CHILD : WS_POPUP, 0, 0, width, height, parent,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Gives each test an empty registry and a real device and queue, with host objects that name them.
// Tests then redirect single fields of the host objects. Only the registry starts afresh: the
// Present evidence, the log limits, the thread state and the Streamline words carry over from test
// to test in one process.
class FrontEndTest : public ::testing::Test {
 protected:
  // Runs once before the first SetUp of the suite, so the process locks exist before any registry
  // or front-end call. A fresh process of a death test goes through it as well.
  static void SetUpTestSuite() { CreateProcessLocks(); }

  void SetUp() override {
    // The registry belongs to the process, so without this the entries and aliases of the previous
    // test would still be found.
    InitCanonicalRegistry(ProcessCanonicalRegistry);
    // A null adapter means the default one. If this assertion fails the test body is skipped, but
    // TearDown still runs, which is why it checks its pointers for null.
    ASSERT_TRUE(SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                            reinterpret_cast<void**>(&device_))));
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_TRUE(SUCCEEDED(device_->CreateCommandQueue(&desc, IID_ID3D12CommandQueue, reinterpret_cast<void**>(&queue_))));
    // From here on the fake device, queue and swapchain form one consistent set. The swapchain
    // gets no native object yet; each test supplies the one it needs.
    host_device_.native = Native(device_);
    host_queue_.owner = &host_device_;
    host_queue_.native = Native(queue_);
    host_swapchain_.owner = &host_device_;
    host_swapchain_.queue = &host_queue_;
  }
  void TearDown() override {
    // Checked after every test, so a front-end that keeps a borrowed reference fails the test that
    // made it do so, even when that test does not look at reference counts.
    EXPECT_EQ(BorrowedReferenceCount(), 0u);
    if (queue_) queue_->Release();
    if (device_) device_->Release();
    // Comes last, when the test has already released any swapchain made on the window. Windows
    // lets only the creating thread destroy a window, and that is the thread the test ran on.
    if (window_) DestroyWindow(window_);
  }

  // A real flip swapchain on the queue, for a 320x200 window.
  IDXGISwapChain1* CreateSwapchain() {
    // The window goes into the fixture, so TearDown destroys it even when a later step fails. Call
    // this at most once per test and not together with another window in the same field: a second
    // one would overwrite the first handle. The caller owns the returned swapchain and must
    // release it.
    window_ = CreateTestWindow(nullptr, 320, 200);
    IDXGIFactory2* factory = nullptr;
    if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory)))) return nullptr;
    DXGI_SWAP_CHAIN_DESC1 desc{};
    desc.Width = 320;
    desc.Height = 200;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    // The flip model does not take multisampled back buffers and needs at least two of them, so
    // these counts cannot be lowered. The Present test also expects the two buffers in the
    // registry entry.
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 2;
    desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    IDXGISwapChain1* swapchain = nullptr;
    // For Direct3D 12 the first argument is the command queue, not the device. On failure the
    // pointer stays null, which callers test for.
    factory->CreateSwapChainForHwnd(queue_, window_, &desc, nullptr, nullptr, &swapchain);
    factory->Release();
    return swapchain;
  }

  // The null defaults let TearDown run after a SetUp that stopped halfway.
  ID3D12Device* device_ = nullptr;
  ID3D12CommandQueue* queue_ = nullptr;
  HWND window_ = nullptr;
  // Rebuilt with every test, so a test may change the native objects, the API or the answers
  // without putting them back.
  fakehost::FakeDevice host_device_;
  fakehost::FakeCommandQueue host_queue_;
  fakehost::FakeEffectRuntime host_swapchain_;
};

TEST_F(FrontEndTest, DeviceSeenThroughHostWrapperAndNativePointerIsOneObject) {
  FakeComObject proxy;  // a Streamline-style proxy handed out as the host's native device
  // From here the proxy answers the wrapper interface with the real device, which is what the
  // front-end has to reach.
  proxy.Wrap(kPrimaryWrapperIid, Com(device_));
  host_device_.native = Native(&proxy);

  uint64_t id = 0;
  // The returned key is the real device, not the proxy passed in. That is what lets a caller with
  // the proxy and a caller with the real pointer agree on one key.
  const void* key = CanonicalizeD3D12Device(&host_device_, &proxy, kCanonicalFlagHostEvent, &id);
  EXPECT_EQ(key, static_cast<const void*>(device_));
  ASSERT_NE(id, 0u);
  const CanonicalObjectEntry* entry = EntryById(id);
  ASSERT_NE(entry, nullptr);
  // The call passed only the host-event flag. The other two are added by the front-end because it
  // had to go through the proxy to reach the device.
  EXPECT_EQ(entry->flags, kCanonicalFlagHostEvent | kCanonicalFlagUnwrapped | kCanonicalFlagStreamlinePath);

  // The NGX interceptors reach the same device through a command list and its native pointer.
  uint64_t again = 0;
  // An invented address: the wrapper argument serves as a lookup key here and is not dereferenced.
  const void* list_pointer = reinterpret_cast<const void*>(0x5150);
  EXPECT_EQ(CanonicalizeD3D12Device(list_pointer, device_, 0, &again), key);
  EXPECT_EQ(again, id);
  EXPECT_EQ(IdOf(kCanonicalDevice, list_pointer), id);
  // Back to the creator's single reference, so what the unwrapping took has been given back.
  EXPECT_EQ(proxy.refs, 1u);

  // Without a raw device there is no key, and the id is overwritten with 0. The variable still
  // held the id from the call before, so a caller cannot mistake an old id for an answer.
  EXPECT_EQ(CanonicalizeD3D12Device(&host_device_, nullptr, 4, &again), nullptr);
  EXPECT_EQ(again, 0u);
  proxy.Release();
}

TEST_F(FrontEndTest, QueueIsRegisteredUnderItsDevice) {
  uint64_t device_id = 0, queue_id = 0;
  CanonicalizeD3D12Device(&host_device_, device_, kCanonicalFlagHostEvent, &device_id);
  // The owning device is not passed in. The front-end asks the native queue for it, so the
  // relation does not depend on what the host object says.
  const void* key = CanonicalizeCommandQueue(&host_queue_, queue_, kCanonicalFlagHostEvent, &queue_id);
  EXPECT_EQ(key, static_cast<const void*>(queue_));
  const CanonicalObjectEntry* entry = EntryById(queue_id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->device_id, device_id);
  // The direct type is 0 in Direct3D 12 but is recorded as 1 here. A recorded 0 is what a queue
  // gets when its description could not be read, as the test with raising COM objects shows.
  EXPECT_EQ(entry->queue_type, 1u);
  char expected[160];
  std::snprintf(expected, sizeof(expected), "-> queue #%llu device_key=%p type=1",
                static_cast<unsigned long long>(queue_id), static_cast<void*>(device_));
  EXPECT_TRUE(qvntest::LogContains(expected));
}

TEST_F(FrontEndTest, QueueOwnershipConflictKeepsTheFirstDeviceAndIsLoggedEightTimes) {
  // The queue was first recorded under another device.
  CanonicalObjectRequest earlier{};
  earlier.kind = kCanonicalQueue;
  earlier.key_pointer = queue_;
  // An invented device address gives the queue an owner that differs from the device its own
  // GetDevice reports.
  earlier.device_pointer = reinterpret_cast<const void*>(0x4440);
  uint64_t queue_id = 0;
  ASSERT_EQ(RegisterCanonicalObject(ProcessCanonicalRegistry, earlier, &queue_id), kCanonicalDone);
  // Saved by value, because the entry is live registry memory that the calls below work on.
  const uint64_t first_device = EntryById(queue_id)->device_id;

  // Ten conflicts against a limit of eight lines. Each call still succeeds and returns the same
  // key and id; only the change of owner is refused.
  for (int i = 0; i < 10; ++i) {
    uint64_t id = 0;
    EXPECT_EQ(CanonicalizeCommandQueue(&host_queue_, queue_, kCanonicalFlagHostEvent, &id), queue_);
    EXPECT_EQ(id, queue_id);
  }
  EXPECT_EQ(EntryById(queue_id)->device_id, first_device);
  EXPECT_EQ(CountLines("QVN_CANON: queue ownership conflict wrapper="), 8u);
  EXPECT_EQ(CountLines("existing canonical relationship retained"), 8u);
}

TEST_F(FrontEndTest, PresentRegistersTheSwapchainAndRecordsTheThreadsPresent) {
  IDXGISwapChain1* swapchain = CreateSwapchain();
  ASSERT_NE(swapchain, nullptr);
  host_swapchain_.native = Native(swapchain);
  host_swapchain_.hwnd = window_;
  // These counters are never reset within the process, so the test saves them and checks the
  // differences.
  const uint64_t observations = ProcessPresentEvidence.observations.load();
  const uint64_t outside = ProcessPresentEvidence.outside.load();
  const uint64_t inside = ProcessPresentEvidence.inside.load();
  const uint64_t ambiguous = ProcessPresentEvidence.ambiguous.load();
  const uint32_t state = ProcessPresentEvidence.state.load();
  const size_t order_lines = CountLines("QVN_COMMON_PRESENT");

  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  const uint64_t id = IdOf(kCanonicalSwapchain, &host_swapchain_);
  const CanonicalObjectEntry* entry = EntryById(id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->device_id, IdOf(kCanonicalDevice, device_));
  EXPECT_EQ(entry->queue_id, IdOf(kCanonicalQueue, queue_));
  // Needed beside the two comparisons above: had neither object been registered, both sides would
  // be 0 and still equal.
  EXPECT_NE(entry->device_id, 0u);
  EXPECT_EQ(entry->width, 320u);
  EXPECT_EQ(entry->height, 200u);
  EXPECT_EQ(entry->buffer_count, 2u);
  EXPECT_EQ(entry->window, reinterpret_cast<uint64_t>(window_));
  EXPECT_EQ(entry->flags, kCanonicalFlagHostEvent | kCanonicalFlagPresent);
  EXPECT_TRUE(qvntest::LogContains("present=Present"));

  const ThreadState* thread = CurrentThreadState();
  EXPECT_EQ(thread->present_valid, 1);
  EXPECT_EQ(thread->present_host_swapchain, static_cast<void*>(&host_swapchain_));
  EXPECT_EQ(static_cast<void*>(thread->present_native_device), static_cast<void*>(device_));
  EXPECT_EQ(static_cast<void*>(thread->present_native_queue), static_cast<void*>(queue_));
  EXPECT_EQ(thread->present_outside_streamline, 0);

  // Without Streamline only the observation count moves, and nothing is logged about the order.
  EXPECT_EQ(ProcessPresentEvidence.observations.load(), observations + 1);
  EXPECT_EQ(ProcessPresentEvidence.outside.load(), outside);
  EXPECT_EQ(ProcessPresentEvidence.inside.load(), inside);
  EXPECT_EQ(ProcessPresentEvidence.ambiguous.load(), ambiguous);
  EXPECT_EQ(ProcessPresentEvidence.state.load(), state);
  EXPECT_EQ(CountLines("QVN_COMMON_PRESENT"), order_lines);

  // init_swapchain (no queue) clears the thread's Present, and a Present1 adds its flag.
  ObservePresentSwapchain(nullptr, &host_swapchain_, 1);
  EXPECT_EQ(CurrentThreadState()->present_valid, 0);
  EXPECT_EQ(EntryById(id)->flags, kCanonicalFlagHostEvent | kCanonicalFlagPresent | kCanonicalFlagPresent1);
  swapchain->Release();
}

// A fresh process starts with no evidence, no order and the order line not yet written.
TEST_F(FrontEndTest, NativePresentsWithStreamlineLoadedFirstShowTheHostInsideStreamline) {
  // The child process runs this test again from the start, SetUp included, so `this` is the
  // child's own fixture with its own device and queue. Nothing changed in here reaches the parent
  // or other tests.
  EXPECT_IN_FRESH_PROCESS([this] {
    std::string problems;
    HMODULE interposer = LoadLibraryW(L"sl.interposer.dll");
    Require(problems, interposer != nullptr, "sl.interposer.dll not loaded");
    // Static so that the lambda below can read it without a capture. The prover is called on later
    // Presents, after this statement has ended.
    static HMODULE proven = nullptr;
    proven = interposer;
    SetStreamlineInterposerProver([](void* module) { return module == proven; });
    // The value 2 stands for Streamline loaded first. With it a Present on a native swapchain
    // counts as inside; with 1, used further down, the same Present is only ambiguous.
    StreamlineLoadOrder.store(2);
    IDXGISwapChain1* swapchain = CreateSwapchain();
    if (swapchain == nullptr) return problems + "no swapchain\n";
    host_swapchain_.native = Native(swapchain);

    Require(problems, ProcessPresentEvidence.state.load() == kPresentOrderUnknown, "state before the Presents");
    // Two Presents stay below the threshold. The third one brings the inside count to 3, settles
    // the order and writes the line, so the check between the two steps pins the threshold from
    // below.
    for (int i = 0; i < 2; ++i) ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
    Require(problems, !qvntest::LogContains("QVN_COMMON_PRESENT"), "order line before the third Present");
    ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
    Require(problems, ProcessPresentEvidence.inside.load() == 3, "inside after three Presents");
    Require(problems, ProcessPresentEvidence.state.load() == kPresentOrderHostInside, "state after three Presents");
    Require(problems, CountLines("QVN_COMMON_PRESENT: order=ReShade-inside-Streamline") == 1, "order line");
    ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
    Require(problems, CountLines("QVN_COMMON_PRESENT") == 1, "order line written once per process");

    // Loaded after this module: the same Presents are only ambiguous.
    StreamlineLoadOrder.store(1);
    // Read again here because the fourth Present came after the last check of the count.
    const uint64_t inside = ProcessPresentEvidence.inside.load();
    const uint64_t ambiguous = ProcessPresentEvidence.ambiguous.load();
    ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
    Require(problems, ProcessPresentEvidence.inside.load() == inside, "inside with Streamline loaded later");
    Require(problems, ProcessPresentEvidence.ambiguous.load() == ambiguous + 1, "ambiguous with Streamline loaded later");
    swapchain->Release();
    return problems;
  });
}

// With the loader's notifications registered the Present observation keeps its answer of whether
// the interposer is loaded; a load and an unload of a module of that name still show at the next
// present. (Streamline present, loaded first and a native swapchain: each Present counts inside.)
TEST_F(FrontEndTest, PresentsFollowTheInterposerAcrossItsLoadAndUnload) {
  EXPECT_IN_FRESH_PROCESS([this] {
    std::string problems;
    // Without the notifications the check would not exercise the kept answer, so this counts as a
    // failure rather than a skip.
    if (!qvntest::RegisterInterposerNotifications()) return std::string("no DLL notifications\n");
    // Accepts any module that is not null, so in this check the result depends only on whether a
    // module of that name is loaded.
    SetStreamlineInterposerProver([](void* module) { return module != nullptr; });
    StreamlineLoadOrder.store(2);
    IDXGISwapChain1* swapchain = CreateSwapchain();
    if (swapchain == nullptr) return problems + "no swapchain\n";
    host_swapchain_.native = Native(swapchain);
    // Observes two Presents, so that the first can refresh the kept answer and the second uses it.
    // The count rises by 2 when the interposer is seen and by 0 when it is not; a rise of 1 means
    // the two answers differ.
    auto counted_inside = [&](const char* when) {
      const uint64_t before = ProcessPresentEvidence.inside.load();
      ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
      ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
      const uint64_t counted = ProcessPresentEvidence.inside.load() - before;
      Require(problems, counted == 0 || counted == 2, std::string("two presents disagree ") + when);
      return counted == 2;
    };
    Require(problems, !counted_inside("before the load"), "Streamline seen before the load");
    // The second round shows that a kept "not loaded" from after an unload gives way to a new
    // load, not just the initial state.
    for (int round = 0; round < 2; ++round) {
      HMODULE interposer = LoadLibraryW(L"sl.interposer.dll");
      Require(problems, interposer != nullptr, "sl.interposer.dll not loaded");
      Require(problems, counted_inside("after the load"), "Streamline not seen after the load");
      // The handle must really be gone. If another reference kept the module loaded, the check
      // after it would expect the wrong answer.
      Require(problems, FreeLibrary(interposer) && GetModuleHandleW(L"sl.interposer.dll") == nullptr, "not unloaded");
      Require(problems, !counted_inside("after the unload"), "Streamline still seen after the unload");
    }
    swapchain->Release();
    return problems;
  });
}

// A present's unwrapping is kept for the next presents of the same objects, and dropped when a
// host destroy event removed one of them or the Streamline record changed.
TEST_F(FrontEndTest, PresentsUnwrapAgainOnlyAfterADestroyOrANewStreamlineRecord) {
  IDXGISwapChain1* swapchain = CreateSwapchain();
  ASSERT_NE(swapchain, nullptr);
  FakeComObject proxy;  // the host's native device, a proxy over the real one
  proxy.Wrap(kPrimaryWrapperIid, Com(device_));
  host_device_.native = Native(&proxy);
  host_swapchain_.native = Native(swapchain);
  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  EXPECT_EQ(static_cast<void*>(CurrentThreadState()->present_native_device), static_cast<void*>(device_));
  // The number of queries the proxy has received measures unwrapping: it grows when the front-end
  // goes through the proxy and stands still when the kept result is used.
  const uint32_t first = proxy.queries;
  EXPECT_GT(first, 0u);
  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  EXPECT_EQ(proxy.queries, first) << "the same objects are not unwrapped again";
  EXPECT_EQ(static_cast<void*>(CurrentThreadState()->present_native_device), static_cast<void*>(device_));

  // Only the registry hears of the destruction. The fake device itself is still there, so the next
  // Present can use it again and must register it anew.
  RemoveCanonicalHostObject(kCanonicalDevice, &host_device_);  // destroy_device
  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  EXPECT_GT(proxy.queries, first) << "unwrapped again after the destroy event";
  EXPECT_NE(IdOf(kCanonicalDevice, &host_device_), 0u) << "and registered again";

  const uint32_t second = proxy.queries;
  const StreamlineNativeInterface saved = ReadStreamlineNativeInterface();
  // Starts as a copy of the current record and differs only in the function. That function hands
  // out nothing and fails, so the record adds no other way to the native device; that it is a
  // different record is what matters.
  StreamlineNativeInterface record = saved;
  record.get_native_interface = [](void*, void** out) -> int32_t {
    *out = nullptr;
    return -1;
  };
  PublishStreamlineNativeInterface(record);
  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  // Restored before the expectation, so a failed check cannot leave the test record in place for
  // later tests.
  PublishStreamlineNativeInterface(saved);
  EXPECT_GT(proxy.queries, second) << "unwrapped again with the new record";
  proxy.Release();
  swapchain->Release();
}

// The evaluates canonicalise the same device through the same list every frame: the device
// front-end keeps its answer, and unwraps and registers again whenever the registry changed since
// (a removal, a dropped alias, any other registration that changed something) or the Streamline
// record is another, or it is asked with another wrapper, raw pointer or flags.
TEST_F(FrontEndTest, TheDeviceFrontEndKeepsItsAnswerOnlyWhileTheRegistryAndTheRecordStayTheSame) {
  FakeComObject proxy;  // the list's device, a proxy over the real one
  proxy.Wrap(kPrimaryWrapperIid, Com(device_));
  fakehost::FakeCommandList host_list;
  // An invented address that the test uses in two ways: as the wrapper argument, and as the native
  // object through which dropping the aliases of the host list finds the same key.
  host_list.native = 0x7100;
  const void* list = reinterpret_cast<const void*>(host_list.native);
  uint64_t id = 0, again = 0;
  EXPECT_EQ(CanonicalizeD3D12Device(list, &proxy, 0, &id), static_cast<const void*>(device_));
  ASSERT_NE(id, 0u);
  uint32_t queries = proxy.queries;
  EXPECT_EQ(CanonicalizeD3D12Device(list, &proxy, 0, &again), static_cast<const void*>(device_));
  EXPECT_EQ(again, id);
  EXPECT_EQ(proxy.queries, queries) << "the same request is answered from what was kept";

  // Each of these must make the next call unwrap again; afterwards the registry holds what a
  // registration of the request gives.
  struct Case {
    // The cases run in order on one registry, each on top of what the one before left. The
    // `change` functions capture locals by reference and must not outlive the test.
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the device removed", [&] { RemoveCanonicalPointer(kCanonicalDevice, device_); }},
      {"the list's alias dropped", [&] { DropCanonicalCommandListAliases(&host_list); }},
      {"another registration", [&] { CanonicalizeD3D12Device(&host_device_, device_, kCanonicalFlagHostEvent, nullptr); }},
      {"a new registry", [&] { InitCanonicalRegistry(ProcessCanonicalRegistry); }},
  };
  for (const Case& c : cases) {
    c.change();
    // Taken after the change, so queries made by the change itself are not mistaken for those of
    // the next call.
    queries = proxy.queries;
    // Cleared so that the id left by the previous case cannot satisfy the checks below.
    again = 0;
    EXPECT_EQ(CanonicalizeD3D12Device(list, &proxy, 0, &again), static_cast<const void*>(device_)) << c.what;
    EXPECT_GT(proxy.queries, queries) << c.what;
    EXPECT_NE(again, 0u) << c.what;
    EXPECT_EQ(IdOf(kCanonicalDevice, list), again) << c.what << ": the list is the device's alias again";
    EXPECT_EQ(IdOf(kCanonicalDevice, device_), again) << c.what;
    // The other half of the rule: one fresh registration is enough, and the same request after it
    // costs no query.
    queries = proxy.queries;
    CanonicalizeD3D12Device(list, &proxy, 0, nullptr);
    EXPECT_EQ(proxy.queries, queries) << c.what << ": kept again";
  }

  // Another wrapper, other flags, another Streamline record: asked afresh.
  queries = proxy.queries;
  // Here the wrapper is the address of the host object, not the native address it reports, so it
  // becomes a further alias of the same device.
  CanonicalizeD3D12Device(&host_list, &proxy, 0, &again);
  EXPECT_GT(proxy.queries, queries) << "another wrapper";
  EXPECT_EQ(IdOf(kCanonicalDevice, &host_list), again);
  queries = proxy.queries;
  CanonicalizeD3D12Device(list, &proxy, kCanonicalFlagHostEvent, nullptr);
  EXPECT_GT(proxy.queries, queries) << "other flags";
  // The call before used other flags. Without this step the next request would differ in its flags
  // as well, and a fresh unwrapping would prove nothing about the record.
  CanonicalizeD3D12Device(list, &proxy, 0, nullptr);  // kept at the present generation
  const StreamlineNativeInterface saved = ReadStreamlineNativeInterface();
  StreamlineNativeInterface record = saved;
  record.get_native_interface = [](void*, void** out) -> int32_t {
    *out = nullptr;
    return -1;
  };
  PublishStreamlineNativeInterface(record);
  queries = proxy.queries;
  CanonicalizeD3D12Device(list, &proxy, 0, nullptr);
  PublishStreamlineNativeInterface(saved);
  EXPECT_GT(proxy.queries, queries) << "another Streamline record";
  proxy.Release();
}

TEST_F(FrontEndTest, D3D11PresentRegistersButLeavesTheThreadsPresentCleared) {
  FakeComObject d3d11_device, dxgi_swapchain;  // answer nothing but IUnknown
  host_device_.api = hostabi::device_api::d3d11;
  host_device_.native = Native(&d3d11_device);
  host_swapchain_.native = Native(&dxgi_swapchain);
  // Set by hand, so the 0 expected afterwards can come only from the observation clearing it.
  CurrentThreadState()->present_valid = 1;
  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  EXPECT_EQ(CurrentThreadState()->present_valid, 0);
  const uint64_t id = IdOf(kCanonicalSwapchain, &host_swapchain_);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(EntryById(id)->device_id, IdOf(kCanonicalDevice, &d3d11_device));
  // A queue was passed in, yet none is recorded: for a Direct3D 11 device the swapchain is tied to
  // its device alone.
  EXPECT_EQ(EntryById(id)->queue_id, 0u);

  host_device_.api = hostabi::device_api::vulkan;  // other APIs are not observed
  // A separate swapchain, because the first one is already registered and its id could not show
  // that the Vulkan one is ignored.
  fakehost::FakeEffectRuntime vulkan_swapchain;
  vulkan_swapchain.owner = &host_device_;
  ObservePresentSwapchain(nullptr, &vulkan_swapchain, 0);
  EXPECT_EQ(IdOf(kCanonicalSwapchain, &vulkan_swapchain), 0u);
}

TEST_F(FrontEndTest, ZeroSizedSwapchainTakesTheClientRectangle) {
  window_ = CreateTestWindow(nullptr, 1280, 720);
  // The registry entry can get its size only from the window, since this object describes no
  // swapchain.
  FakeComObject opaque;  // neither swapchain interface: the host's window is the fallback
  host_swapchain_.native = Native(&opaque);
  host_swapchain_.hwnd = window_;
  ObservePresentSwapchain(nullptr, &host_swapchain_, 0);
  const CanonicalObjectEntry* entry = EntryById(IdOf(kCanonicalSwapchain, &host_swapchain_));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->width, 1280u);
  EXPECT_EQ(entry->height, 720u);

  // Each dimension is filled on its own: width 0 becomes the client width of 1280, while the given
  // height of 600 stays. One filled dimension is enough to set size_from_client_rect.
  SwapchainDescription d = FillSwapchainSize(0, 600, 28, 2, window_);
  EXPECT_EQ(d.width, 1280u);
  EXPECT_EQ(d.height, 600u);
  EXPECT_EQ(d.size_from_client_rect, 1);
  EXPECT_EQ(d.size_known, 1);
  // With no window to ask, both zeros stay and the size is reported as unknown rather than as a
  // known size of zero.
  d = FillSwapchainSize(0, 0, 28, 2, nullptr);
  EXPECT_EQ(d.size_known, 0);
  EXPECT_EQ(d.size_from_client_rect, 0);

  FakeComObject created;  // a created swapchain has no fallback window
  CanonicalizeCreatedSwapchain(&created, nullptr, nullptr, true, 0, nullptr);
  EXPECT_TRUE(qvntest::LogContains("size=0x0 format=0 buffers=0 window_sized=no"));
  EXPECT_EQ(EntryById(IdOf(kCanonicalSwapchain, &created))->flags, kCanonicalFlagPresent1);
}

TEST_F(FrontEndTest, DeviceIdentityDescribesTheNativeDevice) {
  D3D12DeviceIdentity identity{};
  ASSERT_TRUE(QueryD3D12DeviceIdentity(&host_device_, &identity));
  IUnknown* unknown = nullptr;
  device_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  // Released at once because only the pointer value is needed, and `device_` keeps the object
  // alive. COM returns the same IUnknown pointer for an object on every query, so the value can be
  // compared as its identity.
  unknown->Release();
  EXPECT_EQ(identity.native_identity, Native(unknown));
  EXPECT_EQ(identity.host_device, &host_device_);
  EXPECT_EQ(identity.api, 0xC000u);
  EXPECT_EQ(identity.node_count, device_->GetNodeCount());
  EXPECT_EQ(identity.identity_flags, kIdentityFlagValidLuid);
  LUID luid{};
  device_->GetAdapterLuid(&luid);
  EXPECT_EQ(identity.adapter_luid_low, luid.LowPart);

  host_device_.api = hostabi::device_api::d3d11;
  EXPECT_FALSE(QueryD3D12DeviceIdentity(&host_device_, &identity));
  // The structure still held the values of the successful query. A failed one clears them, so a
  // caller that overlooks the result does not go on with another device's identity.
  EXPECT_EQ(identity.native_identity, 0u);
  host_device_.api = hostabi::device_api::d3d12;
  host_device_.native = 0;
  EXPECT_FALSE(QueryD3D12DeviceIdentity(&host_device_, &identity));
  EXPECT_FALSE(QueryD3D12DeviceIdentity(nullptr, &identity));
}

TEST_F(FrontEndTest, SwapchainIdentityNeedsARootWindowAndASizedBackBuffer) {
  window_ = CreateTestWindow(nullptr, 640, 480);
  // A child window has a root other than itself, which makes it the counterexample for the
  // root-window rule.
  HWND child = CreateTestWindow(window_, 100, 100);
  host_swapchain_.hwnd = window_;
  // An invented buffer handle. The size comes from the answer that the fake device gives for a
  // resource description, so the 1600x900 below differs from the 640x480 window on purpose.
  host_swapchain_.back_buffers[0] = 0x1234;
  host_swapchain_.back_buffer_count = 1;
  host_device_.resource_desc_answer.type = hostabi::resource_type::texture_2d;
  host_device_.resource_desc_answer.texture.width = 1600;
  host_device_.resource_desc_answer.texture.height = 900;

  struct Case {
    hostabi::color_space space;
    // Here -1 marks a space with no DXGI value. Such a swapchain is still identified; only
    // color_space_known becomes 0.
    int32_t dxgi;
  } cases[] = {{hostabi::color_space::srgb, 0},     {hostabi::color_space::scrgb, 1},
               {hostabi::color_space::hdr10_pq, 12}, {hostabi::color_space::hdr10_hlg, -1},
               {hostabi::color_space::unknown, -1}};
  for (const Case& c : cases) {
    host_swapchain_.space = c.space;
    SwapchainIdentity identity{};
    ASSERT_TRUE(QuerySwapchainIdentity(&host_swapchain_, &identity));
    EXPECT_EQ(identity.dxgi_color_space, c.dxgi);
    EXPECT_EQ(identity.color_space_known, c.dxgi >= 0 ? 1 : 0);
    EXPECT_EQ(identity.back_buffer_width, 1600u);
    EXPECT_EQ(identity.back_buffer_height, 900u);
    EXPECT_EQ(identity.root_window, window_);
    EXPECT_EQ(identity.native_device, Native(device_));
  }

  SwapchainIdentity identity{};
  // Each failing query breaks one condition, and that condition is restored before the next is
  // broken, so every failure has a single cause: first the window, then the height, then the
  // buffer count.
  host_swapchain_.hwnd = child;
  EXPECT_FALSE(QuerySwapchainIdentity(&host_swapchain_, &identity));
  host_swapchain_.hwnd = window_;
  host_device_.resource_desc_answer.texture.height = 0;
  EXPECT_FALSE(QuerySwapchainIdentity(&host_swapchain_, &identity));
  // A failed query leaves -1 and not 0, because 0 is the valid value that sRGB maps to.
  EXPECT_EQ(identity.dxgi_color_space, -1);
  host_device_.resource_desc_answer.texture.height = 900;
  host_swapchain_.back_buffer_count = 0;
  EXPECT_FALSE(QuerySwapchainIdentity(&host_swapchain_, &identity));
  // The parent is left to TearDown through `window_`.
  DestroyWindow(child);
}

TEST_F(FrontEndTest, DestroyedObjectsLeaveNothingAReusedAddressCouldInherit) {
  uint64_t device_id = 0, queue_id = 0;
  CanonicalizeD3D12Device(&host_device_, device_, kCanonicalFlagHostEvent, &device_id);
  CanonicalizeCommandQueue(&host_queue_, queue_, kCanonicalFlagHostEvent, &queue_id);

  // destroy_command_queue, destroy_device
  RemoveCanonicalHostObject(kCanonicalQueue, &host_queue_);
  RemoveCanonicalHostObject(kCanonicalDevice, &host_device_);
  // Removal was asked for by the host object, but the native pointers must be unknown as well;
  // otherwise a new object at either address would be taken for the old one.
  EXPECT_EQ(IdOf(kCanonicalQueue, queue_), 0u);
  EXPECT_EQ(IdOf(kCanonicalDevice, device_), 0u);

  // Another device at the same host address.
  FakeComObject other_device;
  // The host object keeps its address and changes only its native device, which imitates an
  // allocator handing the same address out again.
  host_device_.native = Native(&other_device);
  uint64_t reused_id = 0;
  CanonicalizeD3D12Device(&host_device_, &other_device, kCanonicalFlagHostEvent, &reused_id);
  EXPECT_NE(reused_id, 0u);
  EXPECT_NE(reused_id, device_id);

  // A command list a device was reached through, destroyed, and its address reused by a list of
  // another device: the two devices stay apart.
  fakehost::FakeCommandList host_list;
  host_list.native = 0x7000;
  const void* list_pointer = reinterpret_cast<const void*>(host_list.native);
  uint64_t first = 0, second = 0;
  // The real device was removed above, so this registers it once more, with the list address as
  // its alias.
  CanonicalizeD3D12Device(list_pointer, device_, 0, &first);
  // Has to come before the address is used again. If the alias stayed, the next call would link
  // the same list address to two different devices.
  DropCanonicalCommandListAliases(&host_list);
  CanonicalizeD3D12Device(list_pointer, &other_device, 0, &second);
  EXPECT_NE(first, second);
  // The second device is recognised by its native pointer, so the list joins the existing entry
  // and no third device appears.
  EXPECT_EQ(second, reused_id);
  CanonicalRegistryStats stats{};
  GetCanonicalRegistryStats(ProcessCanonicalRegistry, &stats);
  EXPECT_EQ(stats.live_devices, 2u);
}

TEST_F(FrontEndTest, DestroyDeviceEventMarksTheLifecycleShadowAndLeavesTheRegistry) {
  D3D12DeviceIdentity identity{};
  ASSERT_TRUE(QueryD3D12DeviceIdentity(&host_device_, &identity));
  // The shadow must hold the device before the event, or there would be no live entry for the
  // event to mark.
  ASSERT_EQ(AddLifecycleShadowDevice(identity), LifecycleShadowStatus::kDone);
  uint64_t device_id = 0;
  CanonicalizeD3D12Device(&host_device_, device_, kCanonicalFlagHostEvent, &device_id);
  ASSERT_NE(IdOf(kCanonicalDevice, device_), 0u);

  // An arbitrary marker value: the handler runs on the application's thread and has to leave that
  // thread's last error as it found it.
  SetLastError(4321);
  OnDestroyDevice(&host_device_);
  EXPECT_EQ(GetLastError(), 4321u);
  EXPECT_EQ(IdOf(kCanonicalDevice, device_), 0u);
  // The shadow's entry is no longer live: a second destroy finds nothing to mark.
  EXPECT_EQ(MarkLifecycleShadowDeviceDestroyed(identity.native_identity), LifecycleShadowStatus::kNoLiveEntry);
}

TEST_F(FrontEndTest, FeatureBindingNamesTheCommandListsDevice) {
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ASSERT_TRUE(SUCCEEDED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                        reinterpret_cast<void**>(&allocator))));
  ASSERT_TRUE(SUCCEEDED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                                   IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&list))));
  // Feature handles are recorded by address only, so an invented one will do.
  const void* handle = reinterpret_cast<const void*>(0xABC0);
  CanonicalizeNgxFeature(2, list, 1, handle);
  CanonicalizeNgxFeature(2, nullptr, 1, nullptr);  // no handle: nothing
  CanonicalRegistryStats stats{};
  GetCanonicalRegistryStats(ProcessCanonicalRegistry, &stats);
  // Counted after both calls, so 1 shows that the call without a handle added nothing.
  EXPECT_EQ(stats.live_bindings, 1u);
  FeatureBindingEntry binding{};
  ASSERT_TRUE(FindFeatureBindingById(ProcessCanonicalRegistry, stats.last_binding_id, &binding));
  // The call passed 2 and the binding records 3, one higher than the argument.
  EXPECT_EQ(binding.provider_number, 3u);
  EXPECT_EQ(binding.device_id, IdOf(kCanonicalDevice, device_));
  EXPECT_NE(binding.device_id, 0u);
  EXPECT_EQ(binding.thread, GetCurrentThreadId());
  EXPECT_EQ(IdOf(kCanonicalDevice, list), binding.device_id);  // the list became an alias
  EXPECT_TRUE(qvntest::LogContains("QVN_NGX: feature #" + std::to_string(binding.binding_id)));
  list->Release();
  allocator->Release();
}

TEST_F(FrontEndTest, HostObjectsThatRaiseAreTreatedAsAnsweringNothing) {
  RaisingHostObject hostile;
  // Live counts are compared before and after, so the test shows that objects which raise neither
  // add entries nor remove existing ones.
  CanonicalRegistryStats before{};
  GetCanonicalRegistryStats(ProcessCanonicalRegistry, &before);

  // Both objects raise here, so there is not even a device to register. The later case passes a
  // sound swapchain and loses only the queue.
  ObservePresentSwapchain(hostile.As<hostabi::command_queue>(), hostile.As<hostabi::swapchain>(), 0);
  D3D12DeviceIdentity device_identity{};
  EXPECT_FALSE(QueryD3D12DeviceIdentity(hostile.As<hostabi::device>(), &device_identity));
  SwapchainIdentity swapchain_identity{};
  EXPECT_FALSE(QuerySwapchainIdentity(hostile.As<hostabi::swapchain>(), &swapchain_identity));
  EXPECT_EQ(swapchain_identity.dxgi_color_space, -1);
  RemoveCanonicalHostObject(kCanonicalDevice, hostile.As<hostabi::device>());
  DropCanonicalCommandListAliases(hostile.As<hostabi::command_list>());
  CanonicalRegistryStats after{};
  GetCanonicalRegistryStats(ProcessCanonicalRegistry, &after);
  EXPECT_EQ(after.live_devices, before.live_devices);
  EXPECT_EQ(after.live_queues, before.live_queues);
  EXPECT_EQ(after.live_swapchains, before.live_swapchains);

  // A Present on a sound swapchain through a queue that raises: device and swapchain are still
  // registered, without a queue.
  FakeComObject opaque;
  host_swapchain_.native = Native(&opaque);
  ObservePresentSwapchain(hostile.As<hostabi::command_queue>(), &host_swapchain_, 0);
  const CanonicalObjectEntry* entry = EntryById(IdOf(kCanonicalSwapchain, &host_swapchain_));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->device_id, IdOf(kCanonicalDevice, device_));
  EXPECT_EQ(entry->queue_id, 0u);
  // The native swapchain is back to one reference although the queue raised in the middle of the
  // same observation.
  EXPECT_EQ(opaque.refs, 1u);
}

// Native objects whose methods raise, GetDevice after handing the real device back: every
// front-end goes on with what it has, and no reference is left behind.
TEST_F(FrontEndTest, ComObjectsThatRaiseInTheirMethodsLeaveNoReferenceBehind) {
  // Read before any front-end runs, as the baseline for the last check of the test.
  const ULONG device_refs = RefCount(device_);
  qvnfake::RaisingComObject queue, list, swapchain, native_device;
  // Slot 7 is GetDevice in the vtables of both the command queue and the command list. The method
  // writes the device to the caller's pointer and then raises, so a reference may have been handed
  // over by a call that never returned; the front-end must release it even so.
  queue.HandBackThenRaise(7, Com(device_));
  list.HandBackThenRaise(7, Com(device_));

  uint64_t queue_id = 0;
  // With nothing to unwrap to, the queue's own pointer becomes the key, and the registration still
  // succeeds.
  EXPECT_EQ(CanonicalizeCommandQueue(&queue, queue.Pointer(), 0, &queue_id), queue.Pointer());
  const CanonicalObjectEntry* entry = EntryById(queue_id);
  ASSERT_NE(entry, nullptr);
  // The device pointer had been written before the exception, but a call that raised is not
  // believed, so the queue is recorded without a device.
  EXPECT_EQ(entry->device_id, 0u);
  EXPECT_EQ(entry->queue_type, 0u);

  const void* handle = reinterpret_cast<const void*>(0xABD0);
  CanonicalizeNgxFeature(0, list.Pointer(), 1, handle);
  CanonicalRegistryStats stats{};
  GetCanonicalRegistryStats(ProcessCanonicalRegistry, &stats);
  FeatureBindingEntry binding{};
  ASSERT_TRUE(FindFeatureBindingById(ProcessCanonicalRegistry, stats.last_binding_id, &binding));
  // The binding is still made, only without a device, so a list that raises does not lose the
  // feature.
  EXPECT_EQ(binding.device_id, 0u);

  window_ = CreateTestWindow(nullptr, 640, 360);
  const SwapchainDescription d = DescribeSwapchain(swapchain.Pointer(), window_);
  EXPECT_EQ(d.window, window_);
  EXPECT_EQ(d.width, 640u);  // from the window, as for a swapchain that describes nothing
  EXPECT_EQ(d.buffer_count, 0u);

  host_device_.native = Native(native_device.Pointer());
  D3D12DeviceIdentity identity{};
  EXPECT_FALSE(QueryD3D12DeviceIdentity(&host_device_, &identity));

  host_queue_.native = Native(queue.Pointer());
  host_swapchain_.native = Native(swapchain.Pointer());
  // Puts the raising device, queue and swapchain into one Present. The swapchain is still
  // registered, because its host object answers normally.
  ObservePresentSwapchain(&host_queue_, &host_swapchain_, 0);
  EXPECT_NE(IdOf(kCanonicalSwapchain, &host_swapchain_), 0u);

  // Each object is back to its creator's one reference; together with the device count below this
  // covers both directions, references taken on the raising objects and those they handed out.
  EXPECT_EQ(queue.refs, 1u);
  EXPECT_EQ(list.refs, 1u);
  EXPECT_EQ(swapchain.refs, 1u);
  EXPECT_EQ(native_device.refs, 1u);
  EXPECT_EQ(RefCount(device_), device_refs);
}

// The new-device lines share one limit of 16 for the life of the process.
TEST_F(FrontEndTest, NewDeviceLinesNameTheUnwrapAndOnlyTheFirstSixteenAreWritten) {
  EXPECT_IN_FRESH_PROCESS([this] {
    std::string problems;
    FakeComObject proxy;  // a Streamline-style proxy over the real device
    proxy.Wrap(kPrimaryWrapperIid, Com(device_));
    uint64_t id = 0;
    CanonicalizeD3D12Device(&host_device_, &proxy, kCanonicalFlagHostEvent, &id);
    Require(problems, qvntest::LogContains("-> canonical device #" + std::to_string(id) + " native=yes streamline=yes"),
            "Direct3D 12 device line");
    // Keeps all sixteen objects alive until the end. If each were freed in turn, the next could
    // get the same address and be found as a known device, and no new line would be due.
    std::vector<std::unique_ptr<FakeComObject>> devices;
    // One Direct3D 12 device and sixteen Direct3D 11 devices make seventeen new devices, one past
    // the limit. The last one is registered without a line.
    for (int i = 0; i < 16; ++i) {
      devices.push_back(std::make_unique<FakeComObject>());
      CanonicalizeD3D11Device(devices.back().get(), devices.back().get(), 0, &id);
      Require(problems, id != 0, "device registered, logged or not");
      if (i == 0) {
        Require(problems, qvntest::LogContains("QVN_CANON: D3D11 device wrapper=") &&
                              qvntest::LogContains("-> device #" + std::to_string(id) + " native=pending streamline=no"),
                "Direct3D 11 device line");
      }
    }
    // The two texts are counted together because both kinds draw on the same limit: 1 + 15 = 16
    // lines.
    const size_t lines = CountLines("QVN_CANON: device wrapper=") + CountLines("QVN_CANON: D3D11 device wrapper=");
    Require(problems, lines == 16, "device lines: " + std::to_string(lines));
    proxy.Release();
    return problems;
  });
}

}  // namespace
}  // namespace qvn
