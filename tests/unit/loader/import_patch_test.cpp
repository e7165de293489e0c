// The import patcher over crafted images: which modules the rules let through, which slots the
// walk patches (only the chosen names, only in the loader's descriptors, only while a slot holds
// exactly the genuine entry), protection restored around every exchange, and images that fail
// validation.
#include "intercept/loader/import_patch_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qvn {
namespace {

// The arrays run parallel to kLoaderImportNames: index 0 is GetProcAddress, 1 LoadLibraryA, 2
// LoadLibraryW and 4 LoadLibraryExW. No value occurs in both arrays, so a patched slot can never
// be taken for a genuine one.
constexpr uint64_t kGenuine[kLoaderImportNameCount] = {0x7000'1000, 0x7000'2000, 0x7000'3000, 0x7000'4000,
                                                         0x7000'5000};
constexpr uint64_t kReplacement[kLoaderImportNameCount] = {0x5000'0010, 0x5000'0020, 0x5000'0030, 0x5000'0040,
                                                             0x5000'0050};
constexpr uint64_t kElsewhere = 0x7FFF'0000;

LoaderImportReplacements Replacements() {
  LoaderImportReplacements r{};
  for (size_t i = 0; i < kLoaderImportNameCount; ++i) {
    r.genuine[i] = kGenuine[i];
    r.replacement[i] = kReplacement[i];
  }
  return r;
}

// Gives the address a normally bound slot would hold. A name outside the list gets a value that
// equals no genuine entry, so such a slot must survive the walk.
uint64_t GenuineOf(const std::string& name) {
  for (size_t i = 0; i < kLoaderImportNameCount; ++i) {
    if (name == kLoaderImportNames[i]) return kGenuine[i];
  }
  return 0x7000'9000;  // some other kernel32 function
}

// A PE32+ image with the given import descriptors, laid out in one buffer as the loader maps it.
class CraftedImage {
 public:
  struct Import {
    std::string name;     // empty: an ordinal import
    uint64_t slot_value;  // what the address table holds
  };
  struct Descriptor {
    std::string dll;
    std::vector<Import> imports;
  };

  // Builds the headers, then the descriptor table at 0x1000, then names and arrays from 0x2000
  // upwards. Because the buffer is laid out as mapped, a relative address is also an offset into
  // bytes_. The buffer starts out zeroed, and the terminators of the table, the arrays and the
  // strings rely on that. The header fields written here are the ones the validation test later
  // spoils one at a time.
  explicit CraftedImage(std::vector<Descriptor> descriptors) : bytes_(kSize, 0), descriptors_(std::move(descriptors)) {
    Put16(0, 0x5A4D);
    Put32(0x3C, kNt);
    Put32(kNt, 0x00004550);
    Put16(kNt + 4, 0x8664);
    Put16(kOptional, 0x20B);
    Put32(kOptional + 56, kSize);  // SizeOfImage
    Put32(kOptional + 60, 0x400);  // SizeOfHeaders
    Put32(kOptional + 108, 16);    // data directories
    const uint32_t table = 0x1000;
    Put32(kOptional + 120, table);
    // The size counts the empty descriptor that closes the table: four descriptors give (4 + 1) *
    // 20 = 100 bytes.
    Put32(kOptional + 124, static_cast<uint32_t>((descriptors_.size() + 1) * 20));
    uint32_t data = 0x2000;
    for (size_t d = 0; d < descriptors_.size(); ++d) {
      const Descriptor& desc = descriptors_[d];
      const uint32_t name_rva = data;
      // Each DLL name gets a fixed 64 bytes, so it must be at most 63 characters long; the longest
      // one used here has 40.
      std::memcpy(&bytes_[data], desc.dll.c_str(), desc.dll.size() + 1);
      data += 64;
      // The lookup array says what is imported and the address array holds the bound value. They
      // are kept apart because a bound slot no longer tells its name. Each has one extra zero
      // entry as its end: five imports take 48 bytes per array.
      const uint32_t lookup = data;
      data += static_cast<uint32_t>((desc.imports.size() + 1) * 8);
      const uint32_t iat = data;
      data += static_cast<uint32_t>((desc.imports.size() + 1) * 8);
      for (size_t i = 0; i < desc.imports.size(); ++i) {
        const Import& imp = desc.imports[i];
        uint64_t entry = 0x8000'0000'0000'0005ull;  // ordinal 5
        if (!imp.name.empty()) {
          // The entry points at a two-byte hint, left zero, with the name right behind it.
          entry = data;
          std::memcpy(&bytes_[data + 2], imp.name.c_str(), imp.name.size() + 1);
          // Advances by a multiple of eight that always covers the hint, the name and its
          // terminator. For GetProcAddress that is 2 + 14 + 1 + 8 = 25, rounded down to 24, where
          // 17 bytes are used.
          data += static_cast<uint32_t>(2 + imp.name.size() + 1 + 8) & ~7u;
        }
        Put64(lookup + i * 8, entry);
        Put64(iat + i * 8, imp.slot_value);
        // The offset of the address slot is kept so that Slot can read the value back without
        // walking the image, independently of the code under test.
        slots_.push_back({desc.dll, imp.name, iat + static_cast<uint32_t>(i * 8)});
      }
      // Within a 20-byte descriptor the lookup array is at offset 0, the DLL name at 12 and the
      // address array at 16. The test of nameless descriptors writes to the last two directly.
      const uint32_t at = table + static_cast<uint32_t>(d * 20);
      Put32(at, lookup);
      Put32(at + 12, name_rva);
      Put32(at + 16, iat);
    }
  }

  uint8_t* base() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  // Returns the first match, so with two descriptors of the same DLL only the earlier one can be
  // read for a shared name. An unknown pair fails the test and gives 0. An ordinal import is found
  // under the empty name.
  uint64_t Slot(const std::string& dll, const std::string& name) const {
    for (const SlotAt& s : slots_) {
      if (s.dll == dll && s.name == name) {
        uint64_t v;
        std::memcpy(&v, &bytes_[s.offset], 8);
        return v;
      }
    }
    ADD_FAILURE() << "no slot " << dll << "!" << name;
    return 0;
  }
  // The three writers take raw offsets without a range check, so offset plus width must stay
  // within kSize. They are public so that a test can damage a finished image.
  void Put16(uint32_t at, uint16_t v) { std::memcpy(&bytes_[at], &v, 2); }
  void Put32(uint32_t at, uint32_t v) { std::memcpy(&bytes_[at], &v, 4); }
  void Put64(uint32_t at, uint64_t v) { std::memcpy(&bytes_[at], &v, 8); }

  static constexpr uint32_t kSize = 0x4000;
  static constexpr uint32_t kNt = 0x80;
  // The optional header follows the four-byte signature and the 20-byte file header: 0x80 + 24 =
  // 0x98.
  static constexpr uint32_t kOptional = kNt + 24;

 private:
  struct SlotAt {
    std::string dll;
    std::string name;
    uint32_t offset;
  };
  std::vector<uint8_t> bytes_;
  std::vector<Descriptor> descriptors_;
  std::vector<SlotAt> slots_;
};

// Records every protection change and checks that each happens under the lock.
class RecordingPort final : public ImportPatchPort {
 public:
  // The call is logged before the failure switch is looked at, so refused changes appear in calls
  // too. A refusal leaves *previous unwritten. One protection value stands for all addresses,
  // which is enough because each exchange restores it before the next begins.
  bool Protect(void* address, size_t size, uint32_t protection, uint32_t* previous) override {
    EXPECT_TRUE(locked_) << "protection changed outside the patch lock";
    EXPECT_EQ(8u, size);
    calls.push_back({address, protection});
    if (fail_all) return false;
    *previous = current_;
    current_ = protection;
    return true;
  }
  // Expects the lock to be free, so taking it twice without a release fails the test.
  void Lock() override {
    EXPECT_FALSE(locked_);
    locked_ = true;
  }
  void Unlock() override {
    EXPECT_TRUE(locked_);
    locked_ = false;
  }
  struct Call {
    void* address;
    uint32_t protection;
  };
  std::vector<Call> calls;
  bool fail_all = false;
  uint32_t current() const { return current_; }

 private:
  bool locked_ = false;
  uint32_t current_ = 0x02;  // PAGE_READONLY
};

// Keeps the order of kLoaderImportNames, so import i can be compared with entry i of the genuine
// and replacement arrays. The callback chooses what each slot holds.
std::vector<CraftedImage::Import> AllFive(uint64_t (*value)(const std::string&)) {
  std::vector<CraftedImage::Import> imports;
  for (const char* name : kLoaderImportNames) imports.push_back({name, value(name)});
  return imports;
}

TEST(ImportPatch, OnlyGenuineSlotsOfTheLoaderDescriptorsAreExchangedAndASecondPassPatchesNothing) {
  CraftedImage image({
      {"KERNEL32.dll", [] {
         auto imports = AllFive(&GenuineOf);
         imports.push_back({"CreateFileW", GenuineOf("CreateFileW")});
         imports.push_back({"", 0x7000'1000});  // an ordinal that happens to hold a genuine value
         return imports;
       }()},
      // Bound to another address than kernel32's export: left alone. The second one holds it.
      {"api-ms-win-core-libraryloader-l1-2-0.dll", {{"GetProcAddress", kElsewhere}, {"LoadLibraryExW", kGenuine[4]}}},
      // Same names in another DLL's descriptor: never looked at.
      {"user32.dll", {{"LoadLibraryA", kGenuine[1]}}},
      {"api-ms-win-core-libraryloade.dll", {{"LoadLibraryW", kGenuine[2]}}},
  });
  RecordingPort port;
  // Six slots qualify: the five listed names under KERNEL32.dll and LoadLibraryExW under the API
  // set DLL. CreateFileW is not a listed name, the ordinal has no name to match, GetProcAddress in
  // the API set holds another address, and the last two descriptors belong to other DLLs.
  EXPECT_EQ(6u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::normal, Replacements(), port));
  for (size_t i = 0; i < kLoaderImportNameCount; ++i) {
    EXPECT_EQ(kReplacement[i], image.Slot("KERNEL32.dll", kLoaderImportNames[i])) << kLoaderImportNames[i];
  }
  EXPECT_EQ(GenuineOf("CreateFileW"), image.Slot("KERNEL32.dll", "CreateFileW"));
  // The value alone is not enough: this slot equals the genuine GetProcAddress entry, yet it was
  // imported by ordinal and stays as it was.
  EXPECT_EQ(0x7000'1000u, image.Slot("KERNEL32.dll", ""));
  EXPECT_EQ(kElsewhere, image.Slot("api-ms-win-core-libraryloader-l1-2-0.dll", "GetProcAddress"));
  EXPECT_EQ(kReplacement[4], image.Slot("api-ms-win-core-libraryloader-l1-2-0.dll", "LoadLibraryExW"));
  EXPECT_EQ(kGenuine[1], image.Slot("user32.dll", "LoadLibraryA"));
  EXPECT_EQ(kGenuine[2], image.Slot("api-ms-win-core-libraryloade.dll", "LoadLibraryW"));

  // Each exchange is bracketed: read-write, then the previous protection back.
  ASSERT_EQ(12u, port.calls.size());
  // Six exchanges make twelve calls, read here in pairs: the even one opens the slot, the odd one
  // closes the same address again.
  for (size_t i = 0; i < port.calls.size(); i += 2) {
    EXPECT_EQ(kPageReadWrite, port.calls[i].protection);
    EXPECT_EQ(0x02u, port.calls[i + 1].protection);
    EXPECT_EQ(port.calls[i].address, port.calls[i + 1].address);
  }
  EXPECT_EQ(0x02u, port.current());

  // The log is emptied so that it shows the second pass alone. The slots now hold replacements,
  // which no longer equal the genuine entries, so not even a protection change may happen.
  port.calls.clear();
  EXPECT_EQ(0u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::normal, Replacements(), port));
  EXPECT_TRUE(port.calls.empty()) << "a patched slot is not touched again";
}

TEST(ImportPatch, VulkanModePatchesGetProcAddressAlone) {
  // The spelling kernel32.DLL differs from the other tests, so this also shows that the DLL name
  // is matched without regard to case.
  CraftedImage image({{"kernel32.DLL", AllFive(&GenuineOf)}});
  RecordingPort port;
  EXPECT_EQ(1u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::vulkan, Replacements(), port));
  EXPECT_EQ(kReplacement[0], image.Slot("kernel32.DLL", "GetProcAddress"));
  for (size_t i = 1; i < kLoaderImportNameCount; ++i) {
    EXPECT_EQ(kGenuine[i], image.Slot("kernel32.DLL", kLoaderImportNames[i]));
  }
}

// Two reasons to leave a slot alone. When the protection cannot be changed, nothing is written and
// nothing is counted. When the genuine entry is unknown, given as 0, only that name drops out and
// 5 - 1 = 4 slots are patched.
TEST(ImportPatch, AFailedProtectionChangeOrAnUnknownGenuineEntrySkipsTheSlot) {
  CraftedImage image({{"KERNEL32.dll", AllFive(&GenuineOf)}});
  RecordingPort failing;
  failing.fail_all = true;
  EXPECT_EQ(0u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::normal, Replacements(), failing));
  EXPECT_EQ(kGenuine[0], image.Slot("KERNEL32.dll", "GetProcAddress"));

  LoaderImportReplacements partial = Replacements();
  partial.genuine[kImportLoadLibraryA] = 0;
  RecordingPort port;
  EXPECT_EQ(4u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::normal, partial, port));
  EXPECT_EQ(kGenuine[1], image.Slot("KERNEL32.dll", "LoadLibraryA"));
}

TEST(ImportPatch, ImagesThatFailValidationPatchNothing) {
  // Each case damages one field of an image that is otherwise valid, so the refusal can be traced
  // to that field. The offset 0x3FF0 lies inside the 0x4000-byte image but leaves only 16 bytes,
  // too few even for one 20-byte descriptor; a directory size of 19 is one byte short of a
  // descriptor.
  struct Case {
    const char* what;
    void (*spoil)(CraftedImage&);
  } cases[] = {
      {"DOS signature", [](CraftedImage& i) { i.Put16(0, 0x4D5A); }},
      {"PE offset below 64", [](CraftedImage& i) { i.Put32(0x3C, 0x20); }},
      {"PE offset past the image", [](CraftedImage& i) { i.Put32(0x3C, 0x3FF0); }},
      {"PE signature", [](CraftedImage& i) { i.Put32(CraftedImage::kNt, 0x00004551); }},
      {"machine", [](CraftedImage& i) { i.Put16(CraftedImage::kNt + 4, 0x014C); }},
      {"optional magic", [](CraftedImage& i) { i.Put16(CraftedImage::kOptional, 0x10B); }},
      {"image smaller than headers", [](CraftedImage& i) { i.Put32(CraftedImage::kOptional + 56, 0x200); }},
      {"one data directory", [](CraftedImage& i) { i.Put32(CraftedImage::kOptional + 108, 1); }},
      {"no import directory", [](CraftedImage& i) { i.Put32(CraftedImage::kOptional + 120, 0); }},
      {"import size below 20", [](CraftedImage& i) { i.Put32(CraftedImage::kOptional + 124, 19); }},
      {"import directory past the image", [](CraftedImage& i) { i.Put32(CraftedImage::kOptional + 120, 0x3FF0); }},
  };
  for (const Case& c : cases) {
    // A fresh image for every case, so that damage does not add up.
    CraftedImage image({{"KERNEL32.dll", AllFive(&GenuineOf)}});
    c.spoil(image);
    RecordingPort port;
    EXPECT_EQ(0u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::normal, Replacements(), port))
        << c.what;
    // A zero count could hide a write that was not counted, so the slot itself is read as well.
    EXPECT_EQ(kGenuine[0], image.Slot("KERNEL32.dll", "GetProcAddress")) << c.what;
  }
}

TEST(ImportPatch, ADescriptorWithoutNameEndsOrIsSkippedByItsAddressArray) {
  CraftedImage image({{"KERNEL32.dll", AllFive(&GenuineOf)}, {"KERNEL32.dll", {{"GetProcAddress", kGenuine[0]}}}});
  // Descriptor 0 without a name but with an address array: skipped; descriptor 1 is still seen.
  image.Put32(0x1000 + 12, 0);
  RecordingPort port;
  // Only the single import of descriptor 1 counts. Had descriptor 0 been read, the result would be
  // 6; had it ended the walk, 0.
  EXPECT_EQ(1u, PatchImageLoaderImports(image.base(), image.size(), ImportPatchKind::normal, Replacements(), port));
  // Now it ends the walk.
  CraftedImage ended({{"KERNEL32.dll", AllFive(&GenuineOf)}, {"KERNEL32.dll", {{"GetProcAddress", kGenuine[0]}}}});
  // A second image is needed because the walk above already patched the first. With both the name
  // and the address array zero, the descriptor acts as the end of the table, so the intact
  // descriptor behind it is not reached.
  ended.Put32(0x1000 + 12, 0);
  ended.Put32(0x1000 + 16, 0);
  EXPECT_EQ(0u, PatchImageLoaderImports(ended.base(), ended.size(), ImportPatchKind::normal, Replacements(), port));
}

// --- the module rules ---------------------------------------------------------------------------

TEST(ImportPatchRules, FolderAndNameRules) {
  const wchar_t* exe = L"C:\\Games\\Quest\\quest.exe";
  // The refusals inside the game folder go by file name and ignore case; d3d11.dll is let through
  // where dxgi.dll and D3D12.DLL are not. The last three rows mark the length limit of the sl.
  // rule: sl..dll has seven characters and passes, sl.a.dll has eight and is refused.
  struct Case {
    const wchar_t* module;
    bool expected;
  } cases[] = {
      {L"C:\\Games\\Quest\\engine.dll", true},
      {L"c:\\games\\QUEST\\bin\\plugins\\engine.dll", true},  // the folder tree, compared without case
      {L"C:\\Games\\Quest2\\engine.dll", false},             // a sibling folder sharing the prefix
      {L"C:\\Games\\engine.dll", false},
      {L"C:\\windows\\system32\\kernelbase.dll", false},
      {L"C:\\Games\\Quest\\dxgi.dll", false},
      {L"C:\\Games\\Quest\\D3D12.DLL", false},
      {L"C:\\Games\\Quest\\d3d11.dll", true},
      {L"C:\\Games\\Quest\\nvngx_dlss.dll", false},
      {L"C:\\Games\\Quest\\NVNGX.dll", false},
      {L"C:\\Games\\Quest\\ReShade64.addon64", false},
      {L"C:\\Games\\Quest\\other.addon", false},
      {L"C:\\Games\\Quest\\dlss5-feed.addon64", false},
      {L"C:\\Games\\Quest\\sl.interposer.dll", false},
      {L"C:\\Games\\Quest\\sl..dll", true},   // seven characters: not a Streamline plug-in
      {L"C:\\Games\\Quest\\sl.a.dll", false},
      {L"C:\\Games\\Quest\\SL.DLSS_G.DLL", false},
  };
  for (const Case& c : cases) {
    // All the other gates are set to pass, so the two paths alone decide the result.
    ImportPatchCandidate candidate{};
    candidate.kind = ImportPatchKind::normal;
    candidate.hook_mode = HookMode::FULL;
    candidate.interception_active = true;
    candidate.module_path = c.module;
    candidate.exe_path = exe;
    candidate.resolver_present = true;
    EXPECT_EQ(c.expected, IsImportPatchCandidate(candidate)) << std::string(c.module, c.module + wcslen(c.module));
  }
}

TEST(ImportPatchRules, ModeStateAndProcessGates) {
  ImportPatchCandidate base{};
  base.kind = ImportPatchKind::normal;
  base.hook_mode = HookMode::FULL;
  base.interception_active = true;
  base.module_path = L"C:\\G\\game.exe";
  base.exe_path = L"C:\\G\\game.exe";
  base.is_executable = true;
  base.resolver_present = true;
  // The base must be accepted first; otherwise every case that expects false would pass without
  // showing anything.
  ASSERT_TRUE(IsImportPatchCandidate(base));

  struct Case {
    const char* what;
    void (*change)(ImportPatchCandidate&);
    bool expected;
  } cases[] = {
      {"AUTO mode", [](ImportPatchCandidate& c) { c.hook_mode = HookMode::AUTO; }, false},
      {"NATIVE_NGX_ONLY", [](ImportPatchCandidate& c) { c.hook_mode = HookMode::NATIVE_NGX_ONLY; }, false},
      {"not claiming", [](ImportPatchCandidate& c) { c.interception_active = false; }, false},
      {"competing provider", [](ImportPatchCandidate& c) { c.competing_latched = true; }, false},
      {"the add-on", [](ImportPatchCandidate& c) { c.is_addon = true; }, false},
      {"null module", [](ImportPatchCandidate& c) { c.is_null = true; }, false},
      {"unreadable path", [](ImportPatchCandidate& c) { c.module_path = nullptr; }, false},
      {"unreadable executable path", [](ImportPatchCandidate& c) { c.exe_path = nullptr; }, false},
      {"no resolver", [](ImportPatchCandidate& c) { c.resolver_present = false; }, false},
      {"feeder host", [](ImportPatchCandidate& c) {
         // Both paths change together, so the module still is the executable and the refusal comes
         // from the file name, not from a folder mismatch.
         c.module_path = c.exe_path = L"C:\\G\\dlss5-feed-host64.exe";
       }, false},
      {"Vulkan mode without native Vulkan", [](ImportPatchCandidate& c) { c.kind = ImportPatchKind::vulkan; }, false},
      {"Vulkan mode on a Vulkan game in AUTO", [](ImportPatchCandidate& c) {
         // AUTO refuses the normal kind in the first case but not the Vulkan kind here, once
         // native Vulkan is in effect and the API value matches.
         c.kind = ImportPatchKind::vulkan;
         c.hook_mode = HookMode::AUTO;
         c.native_vulkan_effective = true;
         c.effective_api = 0x20000;
       }, true},
      {"Vulkan mode on a D3D12 game", [](ImportPatchCandidate& c) {
         // The native Vulkan flag is set here too, so the API value is what turns the candidate
         // down.
         c.kind = ImportPatchKind::vulkan;
         c.native_vulkan_effective = true;
         c.effective_api = 0xC000;
       }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a copy of the accepted base, so exactly the change it names is tested.
    ImportPatchCandidate candidate = base;
    c.change(candidate);
    EXPECT_EQ(c.expected, IsImportPatchCandidate(candidate)) << c.what;
  }
}

}  // namespace
}  // namespace qvn
