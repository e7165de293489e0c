// Files a user owns (the configuration, per-game presets, profiles) are written as if another
// game process were writing the same file at the same moment: the bytes go to a temporary file
// of a name no other process or attempt uses ("<target>.<process id>.<attempt>.tmp", created
// new), are flushed to disk, and the temporary file is then moved onto the target with
// write-through in one step. On any failure the temporary file is deleted and the target is left
// exactly as it was. Reads share the file for deletion, so that a reader never makes another
// process's replace fail.
//
// Where a writer must decide right before the move whether the target may be replaced (the
// configuration: a file of a newer build is never replaced), the write is done in two halves, and
// the look at the target and the move are one step under a lock that every game process shares:
// a byte-range lock on "<target>.lock", a file beside the target that is created when missing and
// kept afterwards.
//
// The name and text helpers are platform-neutral; the rest is the Windows side
// (atomic_file_win.cpp). None of them takes ConfigFileLock: callers hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvn {

// The temporary file of one write of `target`: "<target>.<process id>.<attempt>.tmp". False (and
// `out` empty when it has room) when it does not fit in `size` bytes with its terminator.
bool FormatAtomicTemporaryPath(const char* target, uint32_t process_id, uint32_t attempt, char* out,
                               std::size_t size);

// The bytes a C runtime text-mode write of `text` puts on disk: every LF written as CR LF.
std::string TextModeBytes(std::string_view text);

// Where a write failed.
enum class AtomicWriteStage : int32_t {
  kNone = 0,
  kTemporaryPath,  // the temporary file name does not fit in a path buffer
  kOpen,           // creating the temporary file
  kWrite,          // writing or flushing it
  kClose,          // closing it
  kReplace,        // moving it onto the target
};

// What a write did: the stage that failed (kNone on success) with the C runtime's errno and the
// operating-system error of that stage (0 where a stage has none), and the temporary path used.
struct AtomicWriteResult {
  AtomicWriteStage stage = AtomicWriteStage::kNone;
  int crt = 0;
  unsigned long win32 = 0;
  char temporary[260] = {};
};

enum class AtomicWriteMode : int32_t {
  kReplaceExisting,  // the target is replaced when it exists
  kCreateOnly,       // the write fails at kReplace when the target exists (it is never replaced)
};

// Writes `bytes` (as they go on disk) to `target` through a fresh temporary file beside it. True
// when the target now holds exactly these bytes. Every failure deletes the temporary file and
// leaves the target untouched.
bool WriteFileAtomically(const char* target, std::string_view bytes, AtomicWriteMode mode,
                         AtomicWriteResult* result);

// The two halves of WriteFileAtomically. PrepareAtomicWrite writes and flushes the temporary file
// (`result->temporary`; deleted again when it fails). Then exactly one of CommitAtomicWrite (the
// move onto the target, the temporary file deleted when it fails) or DiscardAtomicWrite (the
// temporary file deleted, the target not touched) follows.
bool PrepareAtomicWrite(const char* target, std::string_view bytes, AtomicWriteResult* result);
bool CommitAtomicWrite(const char* target, AtomicWriteMode mode, AtomicWriteResult* result);
void DiscardAtomicWrite(AtomicWriteResult* result);

// "<target>.lock". False (and `out` empty when it has room) when it does not fit in `size` bytes.
bool FormatSharedLockPath(const char* target, char* out, std::size_t size);

// The lock over `target` that game processes share. It is given back by ReleaseSharedFileLock, or
// by the system when the holder's process ends.
struct SharedFileLock {
  void* handle = nullptr;
};

// Takes the lock, waiting at most `wait_ms` milliseconds for another holder. False when it was not
// taken; `error` then holds ERROR_TIMEOUT when another holder kept it the whole time, or the
// operating-system error that kept the lock file from opening. A lock already held by `lock` is
// not taken twice (false, ERROR_BUSY).
bool TakeSharedFileLock(const char* target, uint32_t wait_ms, SharedFileLock* lock, unsigned long* error);
// Gives the lock back; nothing when `lock` holds none.
void ReleaseSharedFileLock(SharedFileLock* lock);

// Reads the whole file as bytes, sharing it for reading, writing and deletion. False when it does
// not open (`error`, when given, then holds the operating-system error); `stream_ok` becomes false
// when a read failed part-way (what was read until then is kept) or closing failed.
bool ReadWholeFile(const char* path, std::string* bytes, bool* stream_ok = nullptr,
                   unsigned long* error = nullptr);

}  // namespace qvn
