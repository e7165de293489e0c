// The NGX world of the integration tests: a fresh folder holding the synthetic Direct3D 12 game
// and the fake NGX providers a test composes, one run of the game, readers of what the run left
// behind, the DriverStore placement of a provider inside the Wine prefix, and a reader of a
// module file's export table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/scenario.h"

namespace qvntest {

// The configuration of the chain worlds: pass amount 3.4 with the four passes at intensities 0.25,
// 0.5, 0.75 and 1 (B, C, D and the owner A, which runs at 1.0 x 0.4), the pipeline on or off, and
// `extra` lines (each ending in "\r\n") before the pass keys.
std::string ChainConfig(bool enabled = true, const std::string& extra = "");
// The squares that chain's marks leave: places 0 (A) to 3 (D), each with its pass's strength. The
// runtime's handles go in creation order: A = 1, then B, C, D = 2, 3, 4; a marks line's row 0 reads
// newest first (A, D, C, B), each with its evaluate number.
inline constexpr char kChainSquares[] = "0:0.400;1:0.250;2:0.500;3:0.750";

// The cells of a marks line's row 0 in order: (feature-18 handle id, evaluate number) each.
std::vector<std::pair<int, int>> ChainMarks(const std::string& row0);
// The 3.4-pass chain's marks (GoogleTest expectations): four passes, row 0 the owner A, then D,
// C, B (ids 1, 4, 3, 2) with the evaluate numbers falling by one, so that each pass ran on the
// previous pass's output and B on `first_input`, and the squares of kChainSquares.
void ExpectChainMarks(int passes, const std::string& row0, const std::string& squares, const std::string& first_input,
                      const std::string& where);

class NgxWorld {
 public:
  // Creates (or empties) bin\scenarios\<name> and copies qvn_d3d12_game.exe into it.
  explicit NgxWorld(const std::string& name);
  // The folder goes again when the running test has not failed; a failing test keeps it to look at.
  ~NgxWorld() { RemoveTreeUnlessFailed(dir_); }
  NgxWorld(NgxWorld&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  NgxWorld(const NgxWorld&) = delete;
  NgxWorld& operator=(const NgxWorld&) = delete;

  // Copies bin\ngx\<variant>\<file> into the folder, under another name when given.
  void AddProvider(const std::string& variant, const std::string& file, const std::string& as = "");
  // Copies a module from bin\ (the fake host, the add-on) into the folder.
  void Add(const std::string& module, const std::string& as = "");
  // The modules of a world that runs the neural chain: the fake NGX provider, the fake feature-18
  // runtime and its bridge, the fake host and the add-on's testing build as quorvane.addon64.
  void AddChainModules();
  // Writes a file into the folder (for example "<provider>.script.txt").
  void WriteFile(const std::string& name, const std::string& text) const;

  // Runs the game with these steps; returns its exit code (an exception code when a structured
  // exception ended it, -1 when it did not finish in time, -2 when it did not start).
  int Run(const std::vector<std::string>& steps);

  // game.out.txt, and a provider's record "<file>.record.txt" in the folder.
  std::vector<std::string> Output() const;
  std::vector<std::string> Record(const std::string& file) const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};


// The DriverStore folder as the add-on's module rules compute it: the Windows directory followed
// by "\System32\DriverStore\FileRepository\" (inside the Wine prefix: C:\windows\...).
std::string DriverStoreRepository();
// Copies bin\ngx\<variant>\<file> to <DriverStoreRepository()><package>\<file> and returns the
// full path of the copy (empty when the copy failed).
std::string PlaceInDriverStore(const std::string& variant, const std::string& file, const std::string& package);
// Removes <DriverStoreRepository()><package> and everything in it.
void RemoveFromDriverStore(const std::string& package);

// One entry of a module's export table, read from the file.
struct FileExport {
  std::string name;
  uint32_t rva = 0;
  std::string forwarder;       // "module.name" for a forwarded export, else empty
  uint32_t section_flags = 0;  // characteristics of the section holding the address
};
// The named exports of a PE32+ file in name-table order; false when it cannot be read.
bool ReadFileExports(const std::string& path, std::vector<FileExport>* exports);

}  // namespace qvntest
