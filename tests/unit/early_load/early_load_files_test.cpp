// The ReShade.ini early-load entry on real files: the edit's temporary file, the replacement with
// a backup, and the refusals that leave the file as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/early_load/early_load_ini.h"
#include "host/early_load/early_load_text.h"
#include "tests/unit/early_load/ini_shapes.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

// Fills the text from the right, one hex digit per step, so short values keep their leading zeros
// and digits beyond `width` are dropped: 0x1234 at width 8 gives 00001234.
std::wstring Hex(uint64_t value, int width) {
  static const wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring text(width, L'0');
  for (int i = width - 1; i >= 0; --i, value >>= 4) text[i] = digits[value & 15];
  return text;
}

// A fresh folder under the temporary directory, removed with its files at the end.
class TestFolder {
 public:
  // The process id keeps test processes running side by side apart, and the counter keeps folders
  // within one process apart.
  TestFolder() {
    static int counter = 0;
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    path_ = std::wstring(base) + L"qvn-early-load-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    CreateDirectoryW(path_.c_str(), nullptr);
    ini_ = path_ + L"\\ReShade.ini";
  }
  // RemoveDirectoryW removes only an empty folder, so the files go first. A test must close its
  // handles on them before the folder leaves scope.
  ~TestFolder() {
    for (const std::wstring& name : Files()) DeleteFileW((path_ + L"\\" + name).c_str());
    RemoveDirectoryW(path_.c_str());
  }
  // The pointer is valid only as long as this folder object lives.
  const wchar_t* ini() const { return ini_.c_str(); }
  std::wstring Path(const std::wstring& name) const { return path_ + L"\\" + name; }

  // The names come in whatever order the file system gives, so the tests must not rely on it. A
  // failed search gives an empty list.
  std::vector<std::wstring> Files() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already delivered an entry, so the body runs before the first
    // FindNextFileW.
    do {
      const std::wstring name = data.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
  }
  // Every file other than ReShade.ini.
  std::vector<std::wstring> Others() const {
    std::vector<std::wstring> names;
    for (const std::wstring& name : Files())
      if (name != L"ReShade.ini") names.push_back(name);
    return names;
  }

 private:
  std::wstring path_;
  std::wstring ini_;
};

// Replaces the whole content, since CREATE_ALWAYS truncates an existing file. It returns void
// because the ASSERT macros need that; a failed one leaves this function only, and the calling
// test goes on.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // For an empty text no write is made, and `written` stays 0, which matches the size below.
  ASSERT_TRUE(bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
  CloseHandle(file);
}

// The whole file, whatever its size; nullopt when it does not open.
std::optional<std::string> ReadBytes(const std::wstring& path) {
  // Shares reading, writing and deleting, so the open does not fail merely because another handle
  // with such access is still open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// The time and counter digits change from run to run, so only their length is checked; the prefix,
// the process id and the ending must match exactly. The size test comes first because compare
// throws when its start lies past the end of a short name.
bool IsBackupName(const std::wstring& name) {
  const std::wstring prefix = L"ReShade.ini.quorvane-backup-";
  const std::wstring pid = L"-" + Hex(GetCurrentProcessId(), 8) + L"-";
  // prefix, 16 digits of time, "-pid-", 8 digits of counter, ".bak"
  return name.size() == prefix.size() + 16 + pid.size() + 8 + 4 && name.rfind(prefix, 0) == 0 &&
         name.compare(prefix.size() + 16, pid.size(), pid) == 0 && name.compare(name.size() - 4, 4, L".bak") == 0;
}

TEST(EarlyLoadFiles, ShapesEditRealFilesByteForByte) {
  for (const qvntest::IniShape& shape : qvntest::IniShapes()) {
    if (shape.test_code_page_only) continue;
    // The bytes of these shapes depend on the system's ANSI code page, so they run only where it
    // is 1252.
    if (std::string(shape.name).find("ANSI") != std::string::npos && GetACP() != 1252) continue;
    SCOPED_TRACE(shape.name);
    // A new folder for each shape, so what Others() finds later was left by this one edit.
    TestFolder folder;
    if (shape.exists) WriteBytes(folder.ini(), shape.before);
    // The flag is global and a written edit sets it; without this reset the check below could see
    // an earlier shape's edit.
    EarlyLoadEntryChanged.store(0);
    qvntest::ClearCapturedLog();

    ASSERT_EQ(EditEarlyLoadEntryAt(folder.ini(), shape.add), shape.result);

    const std::optional<std::string> after = ReadBytes(folder.ini());
    // With no file at the start, an edit that wrote nothing must not have created one either.
    if (!shape.exists && shape.result != kEditWritten) {
      EXPECT_FALSE(after.has_value());
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(*after, shape.after);
    }
    const std::vector<std::wstring> others = folder.Others();
    // A backup is expected only where an old file was replaced. A newly created ReShade.ini has
    // nothing to keep, and a refused edit leaves no file behind.
    if (shape.result == kEditWritten && shape.exists) {
      // The old file is kept beside the new one; no temporary file is left.
      ASSERT_EQ(others.size(), 1u);
      EXPECT_TRUE(IsBackupName(others[0]));
      EXPECT_EQ(ReadBytes(folder.Path(others[0])), shape.before);
      EXPECT_TRUE(qvntest::LogContains("early-load backup saved beside ReShade.ini before atomic replacement"));
    } else {
      EXPECT_TRUE(others.empty());
    }
    EXPECT_EQ(EarlyLoadEntryChanged.load(), shape.result == kEditWritten ? 1 : 0);
    if (shape.result == kEditWritten) {
      EXPECT_TRUE(qvntest::LogContains(std::string("early-load config ") + (shape.add ? "ENABLED" : "REMOVED") +
                                       " for next launch; exact unrelated text and tokens preserved; game restart "
                                       "required"));
      // Reads the result back through the status reader, so the edit and the reader must agree on
      // what counts as an entry.
      EXPECT_EQ(ReadEarlyLoadStatusAt(folder.ini()), shape.add ? kStatusConfigured : kStatusNotConfigured);
    }
  }
}

TEST(EarlyLoadFiles, StatusAndSizeLimit) {
  TestFolder folder;
  // A null path counts as unreadable, whereas a path that names nothing is reported as missing.
  EXPECT_EQ(ReadEarlyLoadStatusAt(nullptr), kStatusUnreadable);
  EXPECT_EQ(EditEarlyLoadEntryAt(nullptr, true), kEditFailure);
  EXPECT_EQ(ReadEarlyLoadStatusAt(folder.ini()), kStatusMissing);
  // Windows reports a missing folder with a different error (3) than a missing file (2); both must
  // read as missing.
  EXPECT_EQ(ReadEarlyLoadStatusAt(folder.Path(L"no-such-folder\\ReShade.ini").c_str()), kStatusMissing);
  // The host's events read the status beside the module: the game's last-error value survives.
  SetLastError(4321);
  // The status itself depends on what lies beside the test program, so it is ignored; only the
  // last-error value matters here.
  ReadEarlyLoadStatus();
  EXPECT_EQ(GetLastError(), 4321u);

  // Exactly at the limit the file is read and edited; one byte more and it is left alone.
  std::string at_limit(kMaxIniFileBytes, ';');
  // The section line is 9 characters long and replaces 9 semicolons, so the size stays exactly at
  // the limit. The rest is one long comment line.
  at_limit.replace(0, 9, "[ADDON]\r\n");
  WriteBytes(folder.ini(), at_limit);
  EXPECT_EQ(ReadEarlyLoadStatusAt(folder.ini()), kStatusNotConfigured);
  WriteBytes(folder.ini(), at_limit + ";");
  EXPECT_EQ(ReadEarlyLoadStatusAt(folder.ini()), kStatusUnreadable);
  qvntest::ClearCapturedLog();
  EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true), kEditFailure);
  // 223 is ERROR_FILE_TOO_LARGE. The whole log is compared, so a second line would fail the test
  // as well.
  EXPECT_EQ(qvntest::CapturedLogLines(),
            std::vector<std::string>{"early-load config change failed while reading ReShade.ini (Win32 223)"});
  EXPECT_TRUE(ReadBytes(folder.ini()) == at_limit + ";");  // not printed: 8 MiB
  EXPECT_TRUE(folder.Others().empty());

  // A refused text writes nothing and leaves no file behind.
  WriteBytes(folder.ini(), "[ADDON]\r\n[ADDON]\r\n");
  // Two [ADDON] sections leave no single place for the entry, so the reader reports a duplicate
  // and the edit refuses instead of picking one.
  EXPECT_EQ(ReadEarlyLoadStatusAt(folder.ini()), kStatusDuplicate);
  EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true), kEditDuplicate);
  EXPECT_EQ(ReadBytes(folder.ini()), "[ADDON]\r\n[ADDON]\r\n");
  EXPECT_TRUE(folder.Others().empty());
}

// What a hook does between the temporary file being written and the file being checked again.
struct Interference {
  // Keeps only a pointer, so the folder must outlive this object. Without a replacement text the
  // hook deletes ReShade.ini.
  explicit Interference(TestFolder* f, std::optional<std::string> replace = std::nullopt)
      : folder(f), replace_with(std::move(replace)) {}
  TestFolder* folder = nullptr;
  std::optional<std::string> replace_with;  // written over ReShade.ini, or it is deleted
  std::vector<std::wstring> seen;           // the folder's files at that moment
  // Stays empty when the hook finds no temporary file, so a comparison with the expected text then
  // fails.
  std::optional<std::string> temporary_bytes;
  // The hook only opens this handle; the test has to close it.
  HANDLE held = INVALID_HANDLE_VALUE;       // ReShade.ini opened without delete sharing
};

// Runs in the middle of the edit. It lists the folder and copies the temporary file before
// touching ReShade.ini, so the record shows the edit's own state and not the change made here.
void Interfere(void* context) {
  auto* interference = static_cast<Interference*>(context);
  interference->seen = interference->folder->Files();
  for (const std::wstring& name : interference->seen) {
    // The temporary file is known by this part of its name, as the rest varies.
    if (name.find(L".quorvane-temporary-") != std::wstring::npos) {
      interference->temporary_bytes = ReadBytes(interference->folder->Path(name));
    }
  }
  if (interference->replace_with) {
    WriteBytes(interference->folder->ini(), *interference->replace_with);
  } else {
    DeleteFileW(interference->folder->ini());
  }
}

TEST(EarlyLoadFiles, FileChangedDuringTheEditIsNotOverwritten) {
  const std::string before = "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n";
  // The same length as `before` and different in one letter, so a check by size alone would miss
  // the change.
  const std::string theirs = "[ADDON]\r\nLoadFromDllMain=b.addon64\r\n";
  TestFolder folder;
  WriteBytes(folder.ini(), before);
  Interference interference(&folder, theirs);
  EarlyLoadFileHooks hooks;
  hooks.after_temporary_written = &Interfere;
  hooks.context = &interference;
  EarlyLoadEntryChanged.store(0);
  qvntest::ClearCapturedLog();

  EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true, &hooks), kEditConflict);

  // The temporary file was complete before the check, and is gone after the refusal.
  ASSERT_EQ(interference.seen.size(), 2u);
  // The new entry is appended to the existing value after a comma, and the entry already there is
  // kept.
  EXPECT_EQ(interference.temporary_bytes, "[ADDON]\r\nLoadFromDllMain=a.addon64,quorvane.addon64\r\n");
  EXPECT_EQ(ReadBytes(folder.ini()), theirs);
  // Neither the temporary file nor a backup remains, since the conflict is found before the
  // replacement.
  EXPECT_TRUE(folder.Others().empty());
  EXPECT_EQ(EarlyLoadEntryChanged.load(), 0);
  EXPECT_EQ(qvntest::CapturedLogLines(),
            std::vector<std::string>{"early-load config change aborted: ReShade.ini changed during the edit"});
}

TEST(EarlyLoadFiles, FileVanishedOrAppearedDuringTheEdit) {
  {
    TestFolder folder;
    WriteBytes(folder.ini(), "[ADDON]\r\n");
    // No replacement text, so the hook deletes the file. The edit must not bring it back from its
    // temporary copy.
    Interference interference(&folder);
    // The members in order: the hook after the temporary file, the replacement function and the
    // context handed to the hook.
    EarlyLoadFileHooks hooks{&Interfere, nullptr, &interference};
    qvntest::ClearCapturedLog();
    EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true, &hooks), kEditConflict);
    EXPECT_TRUE(folder.Files().empty());
    // Win32 error 2 is ERROR_FILE_NOT_FOUND, met when the file is checked again.
    EXPECT_TRUE(qvntest::LogContains("early-load config change aborted: ReShade.ini became unreadable (Win32 2)"));
  }
  {
    TestFolder folder;
    // Here the folder starts without ReShade.ini, so the edit is a creation. The hook puts a file
    // there first, and that file must win.
    Interference interference(&folder, std::string("[OTHER]\r\n"));
    EarlyLoadFileHooks hooks{&Interfere, nullptr, &interference};
    qvntest::ClearCapturedLog();
    EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true, &hooks), kEditConflict);
    EXPECT_EQ(ReadBytes(folder.ini()), "[OTHER]\r\n");
    EXPECT_TRUE(folder.Others().empty());
    EXPECT_EQ(qvntest::CapturedLogLines(),
              std::vector<std::string>{"early-load config creation aborted: ReShade.ini appeared during the edit"});
  }
}

// Shared reading lets the edit check the file again and find it unchanged. The missing
// FILE_SHARE_DELETE then makes the replacement fail, since moving a file needs delete access. The
// edit therefore gets past the conflict check and fails one step later.
void HoldWithoutDeleteSharing(void* context) {
  auto* interference = static_cast<Interference*>(context);
  interference->held = CreateFileW(interference->folder->ini(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(EarlyLoadFiles, FailedReplaceLeavesTheOldFile) {
  const std::string before = "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n";
  TestFolder folder;
  WriteBytes(folder.ini(), before);
  Interference interference(&folder);
  EarlyLoadFileHooks hooks{&HoldWithoutDeleteSharing, nullptr, &interference};
  qvntest::ClearCapturedLog();

  EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true, &hooks), kEditFailure);
  // Had the open failed, nothing would have blocked the replacement and the test would prove
  // nothing.
  ASSERT_NE(interference.held, INVALID_HANDLE_VALUE);
  // Closed before the folder is cleaned up, as an open handle without delete sharing would keep
  // the file from being deleted.
  CloseHandle(interference.held);

  EXPECT_EQ(ReadBytes(folder.ini()), before);
  EXPECT_TRUE(folder.Others().empty());
  // The text stops before the number, so the test does not depend on which error Windows reports.
  EXPECT_TRUE(qvntest::LogContains("early-load atomic replace failed (Win32 "));
  EXPECT_TRUE(qvntest::LogContains("); original ReShade.ini was not deliberately overwritten"));
}

// ReplaceFileW that moved the old file to the backup name and then could not move the new one
// into place (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2).
bool ReplaceStoppingHalfway(const wchar_t* replaced, const wchar_t*, const wchar_t* backup, unsigned long* error) {
  // Really moves the old file away, so the edit finds the folder as a half-done replacement leaves
  // it: no ReShade.ini, the old text under the backup name and the new text still in the temporary
  // file.
  if (!MoveFileExW(replaced, backup, 0)) return false;
  *error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
  return false;
}

TEST(EarlyLoadFiles, ReplaceStoppedHalfwayPutsTheOldFileBack) {
  const std::string before = "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n";
  TestFolder folder;
  WriteBytes(folder.ini(), before);
  EarlyLoadFileHooks hooks{nullptr, &ReplaceStoppingHalfway, nullptr};
  // The edit has to undo the half-done step itself: the backup goes back to its old name and the
  // temporary file is removed, so only the old ReShade.ini is left.
  EXPECT_EQ(EditEarlyLoadEntryAt(folder.ini(), true, &hooks), kEditFailure);
  EXPECT_EQ(ReadBytes(folder.ini()), before);
  EXPECT_TRUE(folder.Others().empty());
}

TEST(EarlyLoadFiles, FailedTemporaryWriteWritesNothing) {
  TestFolder folder;
  // A missing parent folder reads as a missing file, so the edit goes on as a creation. It fails
  // only when the temporary file is to be written, with Win32 error 3, ERROR_PATH_NOT_FOUND.
  const std::wstring ini = folder.Path(L"missing-folder\\ReShade.ini");
  qvntest::ClearCapturedLog();
  EXPECT_EQ(EditEarlyLoadEntryAt(ini.c_str(), true), kEditFailure);
  EXPECT_EQ(qvntest::CapturedLogLines(),
            std::vector<std::string>{
                "early-load config change failed while writing the flushed temporary file (Win32 3)"});
  EXPECT_TRUE(folder.Files().empty());
}

TEST(EarlyLoadFiles, EveryReplacementKeepsItsOwnBackup) {
  const std::string first = "[ADDON]\r\nLoadFromDllMain=a.addon64\r\n";
  TestFolder folder;
  WriteBytes(folder.ini(), first);
  ASSERT_EQ(EditEarlyLoadEntryAt(folder.ini(), true), kEditWritten);
  ASSERT_EQ(EditEarlyLoadEntryAt(folder.ini(), false), kEditWritten);
  // Adding the entry and removing it again gives back the first text byte for byte, including the
  // line ends.
  EXPECT_EQ(ReadBytes(folder.ini()), first);
  const std::vector<std::wstring> backups = folder.Others();
  ASSERT_EQ(backups.size(), 2u);
  // The two edits follow each other so closely that the time in the name may be the same; the
  // names must differ even then, or one backup would take the place of the other.
  EXPECT_NE(backups[0], backups[1]);
  for (const std::wstring& name : backups) EXPECT_TRUE(IsBackupName(name));
}

TEST(EarlyLoadFiles, SiblingPathIsBesideThisModule) {
  wchar_t module[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, module, MAX_PATH), 0u);
  std::wstring expected = module;
  // Cuts after the last separator and keeps it, so the file name can be appended directly.
  expected.resize(expected.find_last_of(L"\\/") + 1);
  std::wstring path;
  ASSERT_TRUE(BuildModuleSiblingPath(L"ReShade.ini", &path));
  // The expected folder comes from the running program, so this holds while the tested code is
  // linked into that program and not into a DLL elsewhere.
  EXPECT_EQ(path, expected + L"ReShade.ini");
}

}  // namespace
