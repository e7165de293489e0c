// What the fake Streamline modules record of the calls they receive and how a test steers them:
// one record per module, reached through its "FakeStreamlineRecord" export. Not part of the real
// interface; only the tests and the fakes include it.
#pragma once

#include <cstdint>

namespace qvnfake {

// sl.interposer.dll
struct FakeInterposerRecord {
  // slGetFeatureFunction
  uint32_t resolver_calls;
  // slSetTag and slSetTagForFrame
  uint32_t tag_calls;
  uint32_t frame_tag_calls;
  const void* last_frame;
  const void* last_viewport;
  const void* last_tags;
  uint32_t last_tag_count;
  void* last_command_buffer;
  int32_t tag_result;         // returned for a call with tags (25 without tags, as the real one)
  uint32_t tag_last_error;    // left as the thread's last-error value by every tag call
  uint32_t tag_raise_code;    // non-zero: the tag call raises this structured exception
  // Called by the tag calls inside the genuine call, before any raise (null: nothing).
  void (*inside_tag)();
};

// sl.dlss_g.dll
struct FakeDlssgRecord {
  uint32_t set_calls;
  uint32_t alternate_set_calls;
  const void* last_viewport;
  const void* last_options;
  int32_t set_result;
  uint32_t set_last_error;
  uint32_t get_calls;
  const void* last_state;
  const void* last_get_options;
  int32_t get_result;
  uint32_t get_last_error;
  uint32_t frames_presented;  // written into the game's state (by its version) on success
  uint32_t status;
  // What slGetFeatureFunction(1000, "slDLSSGSetOptions") hands out: 0 the setter, 1 a second
  // setter of this module, 2 an address in a data page, 3 `setter_override`.
  uint32_t setter_choice;
  void* setter_override;
  // Called by the setter, inside the genuine call (null: nothing), with the call's arguments.
  void (*inside_set)(const void* viewport, const void* options);
};

}  // namespace qvnfake
