// A scenario of the integration tests: a fresh folder holding the synthetic game, the add-on and
// the fakes a test composes, one run of the game with a script of steps, and readers of what the
// run left behind (the fakes' records, the add-on's log, the game's output).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvntest {

class Scenario {
 public:
  // Creates (or empties) bin\scenarios\<name> and copies the game and the add-on into it.
  explicit Scenario(const std::string& name);
  // The folder goes again when the running test has not failed; a failing test keeps it to look at.
  ~Scenario();
  Scenario(Scenario&& other) noexcept;
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Copies a module from bin\ into the scenario folder, under another name when given.
  void Add(const std::string& module, const std::string& as = "");
  // The standard pieces: the fake host (as ReShade64.dll unless named) and the fake proxy.
  void AddHost(const std::string& as = "ReShade64.dll") { Add("ReShade64.dll", as); }
  void AddProxy() { Add("version.dll"); }

  // Runs the game with these steps; returns its exit code (-1 when it did not finish in time).
  int Run(const std::vector<std::string>& steps);

  // Lines of a record file written by a fake ("<module>.record.txt"), or of game.out.txt.
  std::vector<std::string> Record(const std::string& module = "ReShade64.dll") const;
  std::vector<std::string> GameOutput() const;
  // The add-on's log, bytes as written; empty when there is none.
  std::string Log() const;
  bool Exists(const std::string& file) const;
  // Names of the files in the folder, sorted.
  std::vector<std::string> Files() const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string bin_;
};

// The folder of the running test program (bin\), with a trailing backslash.
std::string BinDirectory();
// Deletes a folder and everything in it; missing folders are fine.
void RemoveTree(const std::string& dir);
// Deletes a scenario folder unless the running test has failed (its folder is kept to look at).
void RemoveTreeUnlessFailed(const std::string& dir);
// Lines of a text file without their line ends; empty when the file is missing.
std::vector<std::string> ReadTextLines(const std::string& path);
// Runs `program` in `dir` with `arguments`, its output discarded; returns its exit code (-2 when it
// did not start, 99 after it was ended for not finishing in a minute).
int RunProgramInFolder(const std::string& dir, const std::string& program, const std::vector<std::string>& arguments);

// "<suite>.<test>" of the running test, used as the scenario's folder name.
std::string CurrentTestName();

// Record lines that begin with `prefix`.
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);
// The value of "key=" in a record line ("" when absent); values end at the next space.
std::string Field(const std::string& line, const std::string& key);

// How often `part` stands in `text` (occurrences that do not overlap).
size_t CountOccurrences(const std::string& text, const std::string& part);
// The bytes of a file; empty when it does not open.
std::string ReadFileBytes(const std::string& path);

}  // namespace qvntest
