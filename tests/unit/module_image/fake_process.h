// A process made of crafted PE images at chosen addresses, seen through ProcessView: reads come
// from byte buffers, regions and loader references are recorded, so tests can feed malformed and
// hostile images to the reader and watch every reference.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "intercept/modules/process_view.h"

namespace qvntest {

constexpr std::uint32_t kPageReadOnly = 0x02;
constexpr std::uint32_t kPageReadWrite = 0x04;

// Layout of the images ImageBuilder makes: headers, then .text (code), .rdata (exports, names),
// .data (writable), each one 0x1000 page.
constexpr std::uint32_t kNtOffset = 0x80;
// The headers follow one another without gaps: the 4-byte signature at 0x80, the 20-byte file
// header at 0x84, the 240-byte optional header at 0x98 and the section table at 0x188. Three
// 40-byte entries end that table at 0x200, well inside the header page.
constexpr std::uint32_t kFileHeader = kNtOffset + 4;
constexpr std::uint32_t kOptionalHeader = kNtOffset + 24;
constexpr std::uint32_t kSectionTable = kOptionalHeader + 240;
constexpr std::uint32_t kTextRva = 0x1000;
constexpr std::uint32_t kRdataRva = 0x2000;
constexpr std::uint32_t kDataRva = 0x3000;
constexpr std::uint32_t kImageSize = 0x4000;
constexpr std::uint32_t kExportDirRva = kRdataRva;
// The export directory takes 40 bytes, so 0x2028 to 0x203F stays free and tests can put short
// forwarder strings there. Name pointers and strings share the span from here to the ordinal
// table.
constexpr std::uint32_t kNameTableRva = kRdataRva + 0x40;
constexpr std::uint32_t kOrdinalTableRva = kRdataRva + 0xA00;   // room for 384 names
constexpr std::uint32_t kFunctionTableRva = kRdataRva + 0xD00;  // room for 192 functions

// PE fields are little-endian; bits above the low 16 are dropped. Nothing checks the range, so at
// + 1 must lie inside the buffer.
inline void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A well-formed x64 PE32+ image whose export names are `names` (one name-pointer entry each,
// strings placed in .rdata after the name table); name i has ordinal i, and function i lies in
// .text at kTextRva + 0x10 * i.
inline std::vector<std::uint8_t> BuildImage(const std::vector<std::string>& names) {
  // The zero fill is relied on: the ordinal base, the padding of section names and the terminators
  // of export names are bytes that nothing below writes.
  std::vector<std::uint8_t> b(kImageSize, 0);
  Put16(b, 0, 0x5A4D);
  Put32(b, 60, kNtOffset);
  Put32(b, kNtOffset, 0x00004550);
  Put16(b, kFileHeader, 0x8664);
  Put16(b, kFileHeader + 2, 3);
  Put16(b, kFileHeader + 16, 240);
  Put16(b, kOptionalHeader, 0x20B);
  Put32(b, kOptionalHeader + 56, kImageSize);
  Put32(b, kOptionalHeader + 108, 16);
  struct Section { const char* name; std::uint32_t rva; std::uint32_t characteristics; };
  const Section sections[] = {{".text", kTextRva, 0x60000020}, {".rdata", kRdataRva, 0x40000040},
                              {".data", kDataRva, 0xC0000040}};
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = kSectionTable + 40 * i;
    std::memcpy(&b[at], sections[i].name, std::strlen(sections[i].name));
    Put32(b, at + 8, 0x1000);
    Put32(b, at + 12, sections[i].rva);
    Put32(b, at + 16, 0x200);
    Put32(b, at + 36, sections[i].characteristics);
  }
  // Without names the export data directory stays zero, which means a module that exports nothing.
  if (!names.empty()) {
    Put32(b, kOptionalHeader + 112, kExportDirRva);
    // The stated size reaches up to the name table. A function RVA from 0x2000 to 0x203F therefore
    // counts as a forwarder string, while the .text addresses written below count as code.
    Put32(b, kOptionalHeader + 116, 0x40);
    Put32(b, kExportDirRva + 24, static_cast<std::uint32_t>(names.size()));
    Put32(b, kExportDirRva + 32, kNameTableRva);
    Put32(b, kExportDirRva + 20, static_cast<std::uint32_t>(names.size()));
    Put32(b, kExportDirRva + 28, kFunctionTableRva);
    Put32(b, kExportDirRva + 36, kOrdinalTableRva);
    for (std::size_t i = 0; i < names.size(); ++i) {
      Put32(b, kFunctionTableRva + 4 * i, kTextRva + 0x10 * static_cast<std::uint32_t>(i));
      Put16(b, kOrdinalTableRva + 2 * i, static_cast<std::uint32_t>(i));
    }
    // With four names the strings start at 0x2040 + 16 = 0x2050. They must end before the ordinal
    // table at 0x2A00, which is already filled and would be overwritten. Names keep the given
    // order, so a test of binary search has to pass them sorted.
    std::uint32_t string_at = kNameTableRva + 4 * static_cast<std::uint32_t>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      Put32(b, kNameTableRva + 4 * i, string_at);
      std::memcpy(&b[string_at], names[i].data(), names[i].size());
      string_at += static_cast<std::uint32_t>(names[i].size()) + 1;
    }
  }
  return b;
}

// QueryRegion merely reports `protect`, while `readable` and `state` decide whether ReadMemory
// delivers bytes. A page can thus look guarded to the reader and still yield its contents.
struct FakeRegion {
  std::uintptr_t base;
  std::size_t size;
  std::uintptr_t allocation_base;
  std::uint32_t state;
  std::uint32_t protect;
  std::uint32_t type;
  bool readable;
};

// `exports` feeds ResolveExport alone and is independent of the export tables in the image bytes.
struct FakeModule {
  std::uintptr_t base = 0;
  std::uint32_t size = 0;
  std::wstring path;
  std::map<std::string, std::vector<std::uintptr_t>> exports;  // successive resolutions; last repeats
  std::map<std::string, std::size_t> resolve_calls;
  int references = 0;
  bool info_fails = false;
};

// A module's handle is its base address taken as a number, and the same number is the key in
// `modules` and `memory`. Tests add a module first and then adjust its regions, size or failure
// flags.
class FakeProcess : public qvn::ProcessView {
 public:
  // Maps `bytes` at `base` as a loaded image: header page read-only, .text execute-read, .rdata
  // read-only, .data read-write, everything further one read-only region.
  FakeModule& AddModule(std::uintptr_t base, std::vector<std::uint8_t> bytes, std::wstring path) {
    const std::size_t size = bytes.size();
    for (std::size_t page = 0; page < size; page += 0x1000) {
      std::uint32_t protect = kPageReadOnly;
      if (page == kTextRva) protect = qvn::kPageExecuteRead;
      if (page == kDataRva) protect = kPageReadWrite;
      std::size_t length = size - page < 0x1000 ? size - page : 0x1000;
      // A 0x404000-byte image gives four one-page regions and a fifth of 0x400000 bytes. RegionAt
      // scans the list for each byte read, so its length matters.
      if (page == kImageSize) length = size - page;  // one region for everything past the sections
      regions.push_back({base + page, length, base, qvn::kMemCommit, protect, qvn::kMemImage, true});
      if (page == kImageSize) break;
    }
    memory[base] = std::move(bytes);
    FakeModule& m = modules[base];
    m.base = base;
    m.size = static_cast<std::uint32_t>(size);
    m.path = std::move(path);
    return m;
  }

  // The first match wins. Subtracting the base avoids the overflow that base + size could have at
  // the top of the address space. The pointer can go stale once AddModule grows `regions`.
  FakeRegion* RegionAt(std::uintptr_t address) {
    for (FakeRegion& r : regions) {
      if (address >= r.base && address - r.base < r.size) return &r;
    }
    return nullptr;
  }

  bool ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) override {
    reads.emplace_back(address, size);
    std::size_t copied = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (copied < size) {
      const std::uintptr_t a = address + copied;
      // Looking the region up for each byte lets one read cross adjoining regions and stop at the
      // first byte that cannot be delivered.
      FakeRegion* r = RegionAt(a);
      if (r == nullptr || !r->readable || r->state != qvn::kMemCommit) break;
      const std::uint8_t* byte = ByteAt(a);
      if (byte == nullptr) break;
      out[copied++] = *byte;
    }
    *bytes_read = copied;
    // Asking for 16 bytes with 8 left reports 8 and succeeds by default, so the caller has to
    // compare the counts; with `short_reads_fail` the same read fails. Delivering nothing fails in
    // both modes.
    return copied > 0 && (copied == size || !short_reads_fail);
  }

  bool QueryRegion(std::uintptr_t address, qvn::MemoryRegionInfo* info) override {
    ++query_calls;
    // With a limit of 3, the first three calls are answered and the fourth and later ones fail.
    if (query_fails_after != 0 && query_calls > query_fails_after) return false;
    const FakeRegion* r = RegionAt(address);
    if (r == nullptr) return false;
    info->base_address = r->base;
    info->allocation_base = r->allocation_base;
    info->region_size = r->size;
    info->state = r->state;
    info->protect = r->protect;
    info->type = r->type;
    return true;
  }

  bool QueryModuleInformation(qvn::ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) override {
    auto it = modules.find(reinterpret_cast<std::uintptr_t>(module));
    if (it == modules.end() || it->second.info_fails) return false;
    *base = it->second.base;
    *image_size = it->second.size;
    return true;
  }

  qvn::ModuleHandle ReferenceModuleFromAddress(std::uintptr_t address) override {
    const FakeRegion* r = RegionAt(address);
    if (r == nullptr || refuse_references) return nullptr;
    auto it = modules.find(r->allocation_base);
    if (it == modules.end()) return nullptr;
    // The skewed handle must not equal another module's base. ReleaseModule then finds no module
    // for it and takes the reference off `skewed_references` instead.
    if (reference_handle_skew != 0) {
      ++skewed_references;
      return reinterpret_cast<qvn::ModuleHandle>(it->first + reference_handle_skew);
    }
    ++it->second.references;
    return reinterpret_cast<qvn::ModuleHandle>(it->first);
  }

  void ReleaseModule(qvn::ModuleHandle module) override {
    const auto key = reinterpret_cast<std::uintptr_t>(module);
    released.push_back(key);
    auto it = modules.find(key);
    if (it != modules.end()) {
      // The count drops below zero when a module is released more often than it was referenced, so
      // the imbalance stays visible.
      --it->second.references;
    } else if (skewed_references > 0) {
      --skewed_references;
    }
  }

  std::uintptr_t ResolveExport(qvn::ModuleHandle module, const char* name) override {
    auto it = modules.find(reinterpret_cast<std::uintptr_t>(module));
    if (it == modules.end()) return 0;
    auto e = it->second.exports.find(name);
    if (e == it->second.exports.end() || e->second.empty()) return 0;
    std::size_t& calls = it->second.resolve_calls[name];
    // With a list of two addresses, the first call returns the first and later calls return the
    // second, which imitates an export whose address changes between lookups.
    const std::size_t index = calls < e->second.size() ? calls : e->second.size() - 1;
    ++calls;
    return e->second[index];
  }

  // Modules a forwarder can name, by file name as the forwarder gives it (".dll" appended).
  qvn::ModuleHandle ReferenceLoadedModule(const char* file_name) override {
    auto it = loaded_names.find(file_name);
    if (it == loaded_names.end()) return nullptr;
    // The mapped base must be one given to AddModule, since operator[] would otherwise add an
    // empty module.
    ++modules[it->second].references;
    return reinterpret_cast<qvn::ModuleHandle>(it->second);
  }

  bool GetModulePath(qvn::ModuleHandle module, std::wstring* path) override {
    auto it = modules.find(reinterpret_cast<std::uintptr_t>(module));
    if (it == modules.end() || it->second.path.empty()) return false;
    *path = it->second.path;
    return true;
  }

  int TotalReferences() const {
    // A surplus in one module can cancel a deficit in another here; `released` keeps the
    // individual handles.
    int total = skewed_references;
    for (const auto& [base, m] : modules) total += m.references;
    return total;
  }

  std::vector<FakeRegion> regions;
  std::map<std::uintptr_t, std::vector<std::uint8_t>> memory;
  std::map<std::uintptr_t, FakeModule> modules;
  std::map<std::string, std::uintptr_t> loaded_names;
  std::vector<std::pair<std::uintptr_t, std::size_t>> reads;
  std::vector<std::uintptr_t> released;
  bool short_reads_fail = false;
  bool refuse_references = false;
  std::uintptr_t reference_handle_skew = 0;  // makes the loader answer a different handle
  int skewed_references = 0;
  int query_calls = 0;
  int query_fails_after = 0;  // 0 = never

 private:
  const std::uint8_t* ByteAt(std::uintptr_t a) const {
    // upper_bound finds the first block starting above `a`, so the one before it is the only
    // candidate. With blocks at 0x180000000 and 0x190000000, address 0x180000010 steps back to the
    // first and reads offset 0x10. An address below the first block has no predecessor.
    auto it = memory.upper_bound(a);
    if (it == memory.begin()) return nullptr;
    --it;
    if (a - it->first >= it->second.size()) return nullptr;
    return &it->second[a - it->first];
  }
};

}  // namespace qvntest
