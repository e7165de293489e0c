/*
 * Builds a scratch folder for a test, fills it with prebuilt modules, runs the synthetic game
 * there and reads back the text files the run left. The constructor comes first, since the
 * copying, writing, running and reading methods take their paths from dir_; providers and scripts
 * go in before Run, and Output and Record are read after it. The free functions do not use that
 * folder: they write and check the neural chain's configuration and marks, place a provider in the
 * DriverStore, and parse a PE file's export table from its raw bytes.
 */
#include "tests/integration/ngx_world/ngx_world.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qvntest {

namespace {

void CopyOrThrow(const std::string& from, const std::string& to) {
  // FALSE lets the copy replace a file of the same name. A failed copy throws, so a world with a
  // module missing never gets as far as a run.
  if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) throw std::runtime_error("cannot copy " + from + " to " + to);
}

}  // namespace

NgxWorld::NgxWorld(const std::string& name) {
  const std::string bin = BinDirectory();
  // The result is ignored because the shared parent folder normally exists already.
  CreateDirectoryA((bin + "scenarios").c_str(), nullptr);
  dir_ = bin + "scenarios\\" + name;
  RemoveTree(dir_);
  // An existing folder makes this call fail too, so leftovers that RemoveTree could not delete
  // stop the test instead of mixing into its results.
  if (!CreateDirectoryA(dir_.c_str(), nullptr)) throw std::runtime_error("cannot create " + dir_);
  Add("qvn_d3d12_game.exe");
}

void NgxWorld::AddProvider(const std::string& variant, const std::string& file, const std::string& as) {
  CopyOrThrow(BinDirectory() + "ngx\\" + variant + "\\" + file, dir_ + "\\" + (as.empty() ? file : as));
}

void NgxWorld::Add(const std::string& module, const std::string& as) {
  CopyOrThrow(BinDirectory() + module, dir_ + "\\" + (as.empty() ? module : as));
}

void NgxWorld::AddChainModules() {
  AddProvider("full", "nvngx_dlss.dll");
  AddProvider("dlssnr", "nvngx_dlssnr.dll");
  AddProvider("bridge\\full", "quorvane-nvngx.dll");
  Add("ReShade64.dll");
  Add("quorvane_seams.addon64", "quorvane.addon64");
}

// `extra` is pasted straight before "passes=", so a line in it without its own "\r\n" would run
// into that key.
std::string ChainConfig(bool enabled, const std::string& extra) {
  return std::string("config_schema=13\r\nhook_mode=1\r\nenabled=") + (enabled ? "1" : "0") + "\r\n" + extra +
         "passes=3.4\r\nlayers=4\r\n"
         "layer_1_intensity=0.25\r\nlayer_1_override_intensity=1\r\n"
         "layer_2_intensity=0.5\r\nlayer_2_override_intensity=1\r\n"
         "layer_3_intensity=0.75\r\nlayer_3_override_intensity=1\r\n"
         "layer_4_intensity=1\r\nlayer_4_override_intensity=1\r\n";
}

std::vector<std::pair<int, int>> ChainMarks(const std::string& row0) {
  std::vector<std::pair<int, int>> marks;
  size_t at = 0;
  while (at < row0.size()) {
    const size_t end = row0.find(';', at);
    // std::stoi stops at the comma, so "4,8" gives {4, 8} and a bare "4" gives {4, 0}. An empty
    // cell between two semicolons makes it throw, while a trailing semicolon just ends the loop.
    const std::string cell = row0.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t comma = cell.find(',');
    marks.push_back({std::stoi(cell), comma == std::string::npos ? 0 : std::stoi(cell.substr(comma + 1))});
    at = end == std::string::npos ? row0.size() : end + 1;
  }
  return marks;
}

void ExpectChainMarks(int passes, const std::string& row0, const std::string& squares, const std::string& first_input,
                      const std::string& where) {
  ASSERT_EQ(passes, 4) << where;
  const std::vector<std::pair<int, int>> marks = ChainMarks(row0);
  // The fixed indices below need exactly four cells. An ASSERT here returns from this function
  // only; the calling test goes on.
  ASSERT_EQ(marks.size(), 4u) << where;
  EXPECT_EQ(marks[0].first, 1) << "the owner A evaluates last: " << where;
  EXPECT_EQ(marks[1].first, 4) << where;
  EXPECT_EQ(marks[2].first, 3) << where;
  EXPECT_EQ(marks[3].first, 2) << "B evaluates first, on " << first_input << ": " << where;
  // Evaluate numbers 9, 8, 7, 6 pass; 9, 7, 6, 5 fail at i = 1, because 7 + 1 is not 9.
  for (size_t i = 1; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].second + 1, marks[i - 1].second) << "each pass ran on the previous pass's output: " << where;
  }
  EXPECT_EQ(squares, kChainSquares) << "the fractional owner pass runs at 40 %: " << where;
}

void NgxWorld::WriteFile(const std::string& name, const std::string& text) const {
  // Binary mode keeps the caller's "\r\n" as written; text mode would turn it into "\r\r\n".
  std::ofstream out(dir_ + "\\" + name, std::ios::binary);
  out << text;
}

int NgxWorld::Run(const std::vector<std::string>& steps) {
  return RunProgramInFolder(dir_, "qvn_d3d12_game.exe", steps);
}

std::vector<std::string> NgxWorld::Output() const { return ReadTextLines(dir_ + "\\game.out.txt"); }

std::vector<std::string> NgxWorld::Record(const std::string& file) const {
  return ReadTextLines(dir_ + "\\" + file + ".record.txt");
}

std::string DriverStoreRepository() {
  char windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  // On success the call returns the length without the terminator; a value of MAX_PATH or more is
  // the size it would have needed. Callers take the empty string as "no repository".
  if (n == 0 || n >= MAX_PATH) return "";
  return std::string(windows, n) + "\\System32\\DriverStore\\FileRepository\\";
}

std::string PlaceInDriverStore(const std::string& variant, const std::string& file, const std::string& package) {
  const std::string repository = DriverStoreRepository();
  if (repository.empty()) return "";
  // Each level may be missing in a fresh prefix.
  const std::string driver_store = repository.substr(0, repository.size() - std::strlen("FileRepository\\"));
  // CreateDirectoryA makes one level at a time and also fails when the level exists, so these
  // results are ignored and the copy below decides success.
  CreateDirectoryA(driver_store.c_str(), nullptr);
  CreateDirectoryA(repository.c_str(), nullptr);
  const std::string folder = repository + package;
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string target = folder + "\\" + file;
  if (!CopyFileA((BinDirectory() + "ngx\\" + variant + "\\" + file).c_str(), target.c_str(), FALSE)) return "";
  // A record left by an earlier run at this path would otherwise be read as this run's.
  DeleteFileA((target + ".record.txt").c_str());
  return target;
}

void RemoveFromDriverStore(const std::string& package) {
  const std::string repository = DriverStoreRepository();
  // With an empty package the path would be the repository itself, and the whole of it would be
  // deleted.
  if (!repository.empty() && !package.empty()) RemoveTree(repository + package);
}

bool ReadFileExports(const std::string& path, std::vector<FileExport>* exports) {
  exports->clear();
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Little-endian reads that give 0 past the end of the data, so a truncated file fails the checks
  // below instead of being read out of bounds. The uint8_t casts stop bytes from 0x80 up from
  // being sign-extended.
  auto u16 = [&](size_t at) -> uint32_t {
    return at + 2 <= data.size() ? static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8 : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
  if (data.size() < 64 || u16(0) != 0x5A4D) return false;
  const size_t nt = u32(0x3C);
  if (u32(nt) != 0x4550 || u16(nt + 24) != 0x20B) return false;
  const size_t optional = nt + 24;
  const size_t section_table = optional + u16(nt + 20);
  const uint32_t section_count = u16(nt + 6);
  // In a PE32+ optional header the data directories start at byte 112, and the first one is the
  // export table's address and size.
  const uint32_t export_rva = u32(optional + 112);
  const uint32_t export_size = u32(optional + 116);

  struct Section {
    uint32_t rva, size, raw, flags;
  };
  std::vector<Section> sections;
  for (uint32_t i = 0; i < section_count; ++i) {
    const size_t at = section_table + 40 * i;
    const uint32_t virtual_size = u32(at + 8), raw_size = u32(at + 16);
    sections.push_back({u32(at + 12), virtual_size > raw_size ? virtual_size : raw_size, u32(at + 20), u32(at + 36)});
  }
  auto section_of = [&](uint32_t rva) -> const Section* {
    for (const Section& s : sections)
      if (rva >= s.rva && rva < s.rva + s.size) return &s;
    return nullptr;
  };
  // Turns a loaded address into a file position: with a section at rva 0x2000 and raw 0x600, rva
  // 0x2010 becomes 0x610. An address in no section gives data.size(), from which the readers
  // return 0 or an empty string.
  auto offset = [&](uint32_t rva) -> size_t {
    const Section* s = section_of(rva);
    return s ? rva - s->rva + s->raw : data.size();
  };
  auto text = [&](uint32_t rva) -> std::string {
    const size_t at = offset(rva);
    if (at >= data.size()) return "";
    const size_t end = data.find('\0', at);
    return data.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  // A module without an export directory is valid: the result is true with an empty list.
  if (export_rva == 0) return true;
  const size_t directory = offset(export_rva);
  if (directory + 40 > data.size()) return false;
  const uint32_t name_count = u32(directory + 24);
  const size_t functions = offset(u32(directory + 28));
  const size_t names = offset(u32(directory + 32));
  const size_t ordinals = offset(u32(directory + 36));
  for (uint32_t i = 0; i < name_count; ++i) {
    FileExport entry;
    entry.name = text(u32(names + 4 * i));
    // Names and functions are not parallel arrays. Name i has a 16-bit index in the ordinal table,
    // and that index picks the function: if ordinals[2] is 5, name 2 has the address functions[5].
    entry.rva = u32(functions + 4 * u16(ordinals + 2 * i));
    // An address inside the export directory itself points to a "module.name" string, not to code,
    // which is how the PE format marks a forwarded export.
    if (entry.rva >= export_rva && entry.rva < export_rva + export_size) {
      entry.forwarder = text(entry.rva);
    } else if (const Section* s = section_of(entry.rva)) {
      entry.section_flags = s->flags;
    }
    exports->push_back(entry);
  }
  return true;
}

}  // namespace qvntest
