// The synthetic Direct3D 12 game's Streamline steps: it loads the fake Streamline modules and
// calls them as a Streamline game does (the DLSS-G setter and getter resolved once and cached,
// resource tags on its own textures), printing every result and last-error value and what the
// fake received, so that a run shows the calls reached Streamline as the game made them.
#pragma once

#include <string>

struct ID3D12Resource;

namespace qvnbed {

struct StreamlineGameWorld {
  std::wstring folder;             // the game's folder, with a trailing backslash
  void (*line)(const char* text);  // writes one result line
  unsigned long last_error_preset; // set as the last-error value before every Streamline call
  ID3D12Resource* depth;
  ID3D12Resource* motion;
  ID3D12Resource* hudless;
  ID3D12Resource* backbuffer;
  void* command_list;
};

// Runs the step when it is a Streamline step (*handled := true) and returns whether it succeeded.
bool StreamlineStep(const std::string& verb, const std::string& arg, const StreamlineGameWorld& world,
                    bool* handled);

}  // namespace qvnbed
