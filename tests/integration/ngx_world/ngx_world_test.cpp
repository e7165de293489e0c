// The NGX world without the add-on: the synthetic Direct3D 12 game's calls reach the fake
// providers, the providers do what their script says, exceptions reach the game as they would,
// and the provider family's export tables are the ones the discovery tests rely on.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/integration/ngx_world/ngx_world.h"
#include "tests/integration/scenario.h"

namespace {

using qvntest::CurrentTestName;
using qvntest::Field;
using qvntest::LinesStartingWith;
using qvntest::NgxWorld;

// The lines of `lines` that begin with "<verb> " (the verb as a whole word).
std::vector<std::string> Lines(const std::vector<std::string>& lines, const std::string& verb) {
  // The added space keeps "evaluate" from also matching the "evaluate_c" lines.
  return LinesStartingWith(lines, verb + " ");
}

// Upper-case, zero-padded to eight digits, because the results are compared as text: 5 becomes
// "0x00000005".
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares two views of the same calls: what the game printed in its output and what the provider
// wrote in its record. Pointers are compared as text between the two, so a wrong argument or a
// mixed-up handle shows as a mismatch.
TEST(NgxWorldTest, GameCallsReachTheProviderWithItsDeviceObjectsAndHandles) {
  NgxWorld world(CurrentTestName());
  world.AddProvider("full", "nvngx_dlss.dll");
  ASSERT_EQ(world.Run({"d3d12", "ngx:nvngx_dlss.dll", "caps", "create", "evaluate", "evaluate_c", "execute",
                       "release", "destroy"}),
            0);
  const auto out = world.Output();
  // Guards the [0] lookups that follow; without a device the game has no command list or resources
  // to compare.
  ASSERT_EQ(Lines(out, "d3d12").size(), 1u) << "no Direct3D 12 device";
  const std::string list = Field(Lines(out, "d3d12")[0], "list");
  const std::string color = Field(Lines(out, "resources")[0], "color");
  const std::string output = Field(Lines(out, "resources")[0], "output");
  // A null list would let the later cmdlist comparisons pass without proving anything.
  ASSERT_NE(list, "0000000000000000");
  EXPECT_EQ(Field(Lines(out, "caps")[0], "available"), "1");
  ASSERT_EQ(Lines(out, "create").size(), 1u);
  const std::string handle = Field(Lines(out, "create")[0], "handle");
  EXPECT_EQ(Field(Lines(out, "create")[0], "id"), "1");
  // The execute step is left out because it reports an "hr" field instead of a result and is
  // checked below.
  for (const char* verb : {"caps", "create", "evaluate", "evaluate_c", "release", "destroy"}) {
    SCOPED_TRACE(verb);
    ASSERT_EQ(Lines(out, verb).size(), 1u);
    EXPECT_EQ(Field(Lines(out, verb)[0], "result"), "0x00000001");
    // Unscripted, the provider hands back the last-error value the game left.
    EXPECT_EQ(Field(Lines(out, verb)[0], "lasterror"), "1234");
  }
  EXPECT_EQ(Field(Lines(out, "evaluate")[0], "handle"), handle);
  EXPECT_EQ(Field(Lines(out, "release")[0], "handle"), handle);
  EXPECT_EQ(Field(Lines(out, "execute")[0], "hr"), "0x00000000");
  // The closing "done" line shows that the game got through its whole step list.
  EXPECT_EQ(out.back(), "done");

  const auto record = world.Record("nvngx_dlss.dll");
  ASSERT_EQ(Lines(record, "create").size(), 1u);
  const std::string create = Lines(record, "create")[0];
  // Without the add-on the provider sees the game's own module as the caller.
  EXPECT_EQ(Field(create, "caller"), "qvn_d3d12_game.exe");
  EXPECT_EQ(Field(create, "cmdlist"), list);
  EXPECT_EQ(Field(create, "feature"), "1");
  EXPECT_EQ(Field(create, "Width"), "64");
  EXPECT_EQ(Field(create, "OutWidth"), "128");
  EXPECT_EQ(Field(create, "PerfQualityValue"), "2");
  EXPECT_EQ(Field(create, "handle"), handle);
  // Both evaluate entries must receive the same command list, handle and parameters, so they share
  // one set of checks.
  for (const char* entry : {"evaluate", "evaluate_c"}) {
    SCOPED_TRACE(entry);
    ASSERT_EQ(Lines(record, entry).size(), 1u);
    const std::string line = Lines(record, entry)[0];
    EXPECT_EQ(Field(line, "cmdlist"), list);
    EXPECT_EQ(Field(line, "handle"), handle);
    // known=1 says the provider recognised the handle as one of its own.
    EXPECT_EQ(Field(line, "known"), "1");
    EXPECT_EQ(Field(line, "Color"), color);
    EXPECT_EQ(Field(line, "Output"), output);
    EXPECT_EQ(Field(line, "Jitter.Offset.Y"), "-0.25");
  }
  EXPECT_EQ(Field(Lines(record, "release")[0], "id"), "1");
  EXPECT_EQ(Field(Lines(record, "destroy")[0], "known"), "1");
}

// One script mixes general rules with numbered ones ("#2" is the second call of that entry) and
// the table below lists what each game call must then report. The "lasterror:42" step changes the
// value the game leaves before a call, so entries whose rule names no last error must report 42
// from there on, not 1234.
TEST(NgxWorldTest, ScriptDecidesResultsHandlesAndLastErrorPerCall) {
  NgxWorld world(CurrentTestName());
  world.AddProvider("full", "nvngx.dll");
  ASSERT_EQ(world.Run({"d3d12", "ngx:nvngx.dll",
                       "script:create#1:result=0xBAD0000B,lasterror=87; create#2:handle=77; create#3:handle=null;"
                       "evaluate:result=0xBAD00005,lasterror=6; evaluate#2:lasterror=0; release:result=0xBAD00004",
                       "create", "create", "create", "evaluate:0", "evaluate:0", "lasterror:42", "evaluate_c:0",
                       "release:0", "release:0", "script:create:colour=blue"}),
            0);
  const auto out = world.Output();
  // The last step has an unknown key, "colour". The script is refused with ok=0, yet the run still
  // exits with 0.
  EXPECT_EQ(Lines(out, "script"), (std::vector<std::string>{"script ok=1", "script ok=0"}));

  struct Expected {
    const char* verb;
    // Position of the call among the output lines of its verb, counted from 0, while the script's
    // "#" numbers count from 1.
    size_t index;
    const char* result;
    const char* last_error;
  };
  // In the second evaluate row the numbered rule sets only lasterror, and the result is success:
  // nothing of the general rule's 0xBAD00005 carries over.
  const Expected expected[] = {
      {"create", 0, "0xBAD0000B", "87"},    // scripted failure: no handle handed out
      {"create", 1, "0x00000001", "1234"},  // scripted handle id
      {"create", 2, "0x00000001", "1234"},  // success with a null handle
      {"evaluate", 0, "0xBAD00005", "6"},   // the general rule
      {"evaluate", 1, "0x00000001", "0"},   // the numbered rule replaces it for call 2
      {"evaluate_c", 0, "0x00000001", "42"},
      {"release", 0, "0xBAD00004", "42"},
      {"release", 1, "0xBAD00004", "42"},  // a failed release keeps the handle alive
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(std::string(e.verb) + " #" + std::to_string(e.index));
    const auto lines = Lines(out, e.verb);
    // Stops before an index past the end if a call left no line.
    ASSERT_GT(lines.size(), e.index);
    EXPECT_EQ(Field(lines[e.index], "result"), e.result);
    EXPECT_EQ(Field(lines[e.index], "lasterror"), e.last_error);
  }
  const auto creates = Lines(out, "create");
  ASSERT_EQ(creates.size(), 3u);
  // The first and third creates both leave a null handle, but for different reasons: the first
  // failed, the third succeeded with a scripted null. The result column above tells them apart.
  EXPECT_EQ(Field(creates[0], "handle"), "0000000000000000");
  EXPECT_EQ(Field(creates[1], "id"), "77");
  EXPECT_EQ(Field(creates[2], "handle"), "0000000000000000");

  const auto record = world.Record("nvngx.dll");
  ASSERT_EQ(Lines(record, "create").size(), 3u);
  // The failed create did not write to the game's handle variable at all.
  EXPECT_EQ(Field(Lines(record, "create")[0], "wrote"), "0");
  // The second release still finds its handle, since the first one failed and must not have
  // dropped it.
  EXPECT_EQ(Field(Lines(record, "release")[1], "known"), "1");
  // The provider's view on entry: the value the game set has to arrive as well as come back.
  EXPECT_EQ(Field(Lines(record, "evaluate_c")[0], "lasterror_in"), "42");
}

TEST(NgxWorldTest, ScriptFileBesideTheProviderIsReadAtLoad) {
  NgxWorld world(CurrentTestName());
  world.AddProvider("full", "nvngx_dlssd.dll");
  // The name must be the provider's file name plus ".script.txt", and the file must exist before
  // Run, because it is read when the provider loads. The "#" line is a comment, so one rule is
  // counted.
  world.WriteFile("nvngx_dlssd.dll.script.txt", "# fail every create\r\ncreate:result=0xBAD00001,lasterror=5\r\n");
  ASSERT_EQ(world.Run({"d3d12", "ngx:nvngx_dlssd.dll", "create:13"}), 0);
  const auto create = Lines(world.Output(), "create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(Field(create[0], "result"), "0xBAD00001");
  EXPECT_EQ(Field(create[0], "lasterror"), "5");
  const auto record = world.Record("nvngx_dlssd.dll");
  EXPECT_TRUE(Contains(record, "script source=file rules=1"));
  // The number in the "create:13" step arrives at the provider as the feature id.
  EXPECT_EQ(Field(Lines(record, "create")[0], "feature"), "13");
}

// Runs one game per case, since the exception ends the process. Each game gets the same five calls
// with one of them scripted to raise; for the evaluate_c rule, create and evaluate must have
// returned, and evaluate_c must be the last thing seen on both sides.
TEST(NgxWorldTest, StructuredExceptionFromTheProviderEndsTheGameWithItsCode) {
  struct Case {
    const char* rule;
    const char* step;   // the game step that raises
    // Differs from the step in one case: the game's "caps" step is recorded by the provider as
    // "capability".
    const char* entry;  // the provider's record word
    uint32_t code;
  };
  const Case cases[] = {
      {"create:seh=0xC0000005", "create", "create", 0xC0000005},
      {"evaluate:seh=0xE06D7363", "evaluate", "evaluate", 0xE06D7363},  // an MSVC C++ throw, as seen here
      {"evaluate_c:seh=0x80000003", "evaluate_c", "evaluate_c", 0x80000003},
      {"release:seh=0xC0000005,lasterror=31", "release", "release", 0xC0000005},
      {"capability:seh=0xC000001D", "caps", "capability", 0xC000001D},
  };
  const std::vector<std::string> calls = {"create", "evaluate", "evaluate_c", "release", "caps"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Every case reuses the same folder name, which works because the previous world is destroyed
    // at the end of its iteration and the constructor empties the folder anyway.
    NgxWorld world(CurrentTestName());
    world.AddProvider("full", "_nvngx.dll");
    // The script step has to come before the calls it is meant to affect.
    std::vector<std::string> steps = {"d3d12", "ngx:_nvngx.dll", std::string("script:") + c.rule};
    steps.insert(steps.end(), calls.begin(), calls.end());
    // Run returns an int, in which 0xC0000005 is negative; the cast restores the unsigned code.
    EXPECT_EQ(static_cast<uint32_t>(world.Run(steps)), c.code);

    const auto out = world.Output();
    ASSERT_FALSE(out.empty());
    // This line takes the place of "done", so it also proves that no later step ran.
    EXPECT_EQ(out.back(), "unhandled-exception code=" + Hex(c.code) + " step=" + c.step);
    // The calls before the raising one returned normally.
    const auto raising = std::find(calls.begin(), calls.end(), c.step);
    for (auto it = calls.begin(); it != raising; ++it) EXPECT_EQ(Lines(out, *it).size(), 1u) << *it;
    // The raising call never returned, so the game had no result to print for it.
    EXPECT_TRUE(Lines(out, c.step).empty());

    const auto record = world.Record("_nvngx.dll");
    ASSERT_FALSE(record.empty());
    // rfind with position 0 is a starts-with test. The record line must be there even though the
    // call did not return, and n=1 shows it was the entry's first call.
    EXPECT_EQ(record.back().rfind(std::string(c.entry) + " n=1 ", 0), 0u) << record.back();
    EXPECT_EQ(Field(record.back(), "raise"), Hex(c.code));
  }
}

// In contrast to a structured exception, the game catches a C++ exception, prints it and carries
// on, so the exit code is 0. The create rule is numbered and hits the first call alone; the second
// create gives the handle that is released at the end.
TEST(NgxWorldTest, CxxThrowFromTheProviderReachesTheGameWhichGoesOn) {
  NgxWorld world(CurrentTestName());
  world.AddProvider("full", "qvn_ngx_other.dll");
  ASSERT_EQ(world.Run({"d3d12", "ngx:qvn_ngx_other.dll", "script:create#1:throw;evaluate:throw", "create", "create",
                       "evaluate", "thread:evaluate", "release"}),
            0);
  const auto out = world.Output();
  const auto creates = Lines(out, "create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0], "create cxx-exception what=fake NGX provider threw");
  EXPECT_EQ(Field(creates[1], "result"), "0x00000001");
  // The evaluate rule has no number, so it applies both to the plain step and to the
  // "thread:evaluate" step, which gives two equal lines.
  EXPECT_EQ(Lines(out, "evaluate"), (std::vector<std::string>(2, "evaluate cxx-exception what=fake NGX provider threw")));
  EXPECT_EQ(Field(Lines(out, "release")[0], "result"), "0x00000001");
  EXPECT_EQ(out.back(), "done");
  EXPECT_EQ(Field(Lines(world.Record("qvn_ngx_other.dll"), "create")[0], "throw"), "1");
}

// How one NGX entry appears in a provider's export table.
//   "code"   named once, in an executable section     "code*2"  named twice, two code addresses
//   "data"   named once, in a writable data section   "fwd"     forwarded to qvn_ngx_target.<name>
//   "-"      not exported                             "=eval"   code at EvaluateFeature's address
struct ExportRow {
  const char* variant;
  const char* file;
  const char* create;
  const char* evaluate;
  const char* release;
  const char* evaluate_c;
};

// Reads the built files without loading them, so each row is checked against the bytes on disk. A
// new variant needs a row here, in the notation described above ExportRow.
TEST(NgxWorldTest, ProviderFamilyExportTablesAreAsBuilt) {
  const ExportRow rows[] = {
      {"full", "_nvngx.dll", "code", "code", "code", "code"},
      {"full", "nvngx.dll", "code", "code", "code", "code"},
      {"full", "nvngx_dlss.dll", "code", "code", "code", "code"},
      {"full", "nvngx_dlssd.dll", "code", "code", "code", "code"},
      {"full", "qvn_ngx_other.dll", "code", "code", "code", "code"},
      {"target", "qvn_ngx_target.dll", "code", "code", "code", "code"},
      {"evaluate_c_only", "nvngx_dlss.dll", "code", "-", "code", "code"},
      {"alias", "nvngx_dlss.dll", "code", "code", "code", "=eval"},
      {"forward_all", "nvngx.dll", "fwd", "fwd", "fwd", "fwd"},
      {"forward_create", "nvngx.dll", "fwd", "code", "code", "code"},
      {"data_evaluate", "nvngx_dlss.dll", "code", "data", "code", "code"},
      {"data_evaluate_c", "nvngx_dlss.dll", "code", "code", "code", "data"},
      {"duplicate_create", "nvngx_dlss.dll", "code*2", "code", "code", "code"},
  };
  // The PE section flags for executable and writable memory.
  constexpr uint32_t kExecute = 0x20000000, kWrite = 0x80000000;
  for (const ExportRow& row : rows) {
    const std::string path = qvntest::BinDirectory() + "ngx\\" + row.variant + "\\" + row.file;
    SCOPED_TRACE(path);
    std::vector<qvntest::FileExport> exports;
    ASSERT_TRUE(qvntest::ReadFileExports(path, &exports));

    std::vector<std::string> names;
    // A multimap, because a name may be exported twice. It holds pointers into `exports`, which
    // must not grow or move after this loop.
    std::multimap<std::string, const qvntest::FileExport*> by_name;
    for (const auto& e : exports) {
      names.push_back(e.name);
      by_name.emplace(e.name, &e);
    }
    // Equal neighbours count as sorted, so the variant with a duplicated name passes too.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "the loader's binary search needs a sorted table";
    for (const char* always : {"FakeNgx_SetScript", "FakeNgx_SetRecordFile", "FakeNgx_CallCount",
                               "NVSDK_NGX_D3D12_GetCapabilityParameters", "NVSDK_NGX_D3D12_AllocateParameters",
                               "NVSDK_NGX_D3D12_DestroyParameters"}) {
      EXPECT_EQ(by_name.count(always), 1u) << always;
    }

    const std::pair<const char*, const char*> entries[] = {
        {"NVSDK_NGX_D3D12_CreateFeature", row.create},
        {"NVSDK_NGX_D3D12_EvaluateFeature", row.evaluate},
        {"NVSDK_NGX_D3D12_ReleaseFeature", row.release},
        {"NVSDK_NGX_D3D12_EvaluateFeature_C", row.evaluate_c},
    };
    std::vector<uint32_t> code_addresses;
    for (const auto& [name, kind] : entries) {
      SCOPED_TRACE(name);
      // Copied to a std::string so that == compares the text and not two pointers.
      const std::string k = kind;
      auto [first, last] = by_name.equal_range(name);
      const size_t count = static_cast<size_t>(std::distance(first, last));
      // An ASSERT, because the loop below would pass silently on an empty range if an expected
      // export were missing.
      ASSERT_EQ(count, k == "-" ? 0u : k == "code*2" ? 2u : 1u);
      for (auto it = first; it != last; ++it) {
        const qvntest::FileExport& e = *it->second;
        if (k == "fwd") {
          EXPECT_EQ(e.forwarder, std::string("qvn_ngx_target.") + name);
          // A forwarded entry has no code of its own here, so the section and address checks do
          // not apply.
          continue;
        }
        EXPECT_TRUE(e.forwarder.empty());
        if (k == "data") {
          // Masking with both flags and comparing with one checks two things at once: the section
          // is writable and it is not executable. The code check below does the reverse.
          EXPECT_EQ(e.section_flags & (kExecute | kWrite), kWrite);
          continue;
        }
        EXPECT_EQ(e.section_flags & (kExecute | kWrite), kExecute);
        if (k == "=eval") {
          // Makes sure the find below can mean one export only.
          ASSERT_EQ(by_name.count("NVSDK_NGX_D3D12_EvaluateFeature"), 1u);
          EXPECT_EQ(e.rva, by_name.find("NVSDK_NGX_D3D12_EvaluateFeature")->second->rva);
        } else {
          // The alias is left out of this list, as it shares EvaluateFeature's address on purpose.
          // A full provider adds four addresses, the alias variant three and the duplicated create
          // five.
          code_addresses.push_back(e.rva);
        }
      }
    }
    // Apart from the alias, no two entries share an address.
    std::sort(code_addresses.begin(), code_addresses.end());
    // adjacent_find sees equal neighbours only, which is why the list is sorted first. The two
    // addresses of a duplicated create must differ as well.
    EXPECT_EQ(std::adjacent_find(code_addresses.begin(), code_addresses.end()), code_addresses.end());
  }
}

// Complements the file check above by letting the loader resolve the exports in a running game. A
// "proc" step looks its name up in the module named by the latest "ngx" step, so the six proc
// lines come in pairs, one pair for each module.
TEST(NgxWorldTest, ForwardersAndAliasesResolveAsBuiltAtRunTime) {
  NgxWorld world(CurrentTestName());
  // The forwarding modules need this one in the same folder, since their entries resolve into it.
  world.AddProvider("target", "qvn_ngx_target.dll");
  world.AddProvider("forward_all", "nvngx.dll");
  // Copied under another name because nvngx.dll is already taken by the forward_all variant.
  world.AddProvider("forward_create", "nvngx.dll", "qvn_forward_create.dll");
  world.AddProvider("alias", "nvngx_dlss.dll");
  ASSERT_EQ(world.Run({"d3d12", "ngx:nvngx.dll", "proc:NVSDK_NGX_D3D12_CreateFeature",
                       "proc:NVSDK_NGX_D3D12_ReleaseFeature", "create", "release", "ngx:qvn_forward_create.dll",
                       "proc:NVSDK_NGX_D3D12_CreateFeature", "proc:NVSDK_NGX_D3D12_ReleaseFeature",
                       "ngx:nvngx_dlss.dll", "proc:NVSDK_NGX_D3D12_EvaluateFeature",
                       "proc:NVSDK_NGX_D3D12_EvaluateFeature_C"}),
            0);
  const auto proc = Lines(world.Output(), "proc");
  ASSERT_EQ(proc.size(), 6u);
  EXPECT_EQ(Field(proc[0], "module"), "qvn_ngx_target.dll");
  EXPECT_EQ(Field(proc[1], "module"), "qvn_ngx_target.dll");
  // This variant forwards create alone: its create resolves into the target, while its release
  // stays in the module itself.
  EXPECT_EQ(Field(proc[2], "module"), "qvn_ngx_target.dll");
  EXPECT_EQ(Field(proc[3], "module"), "qvn_forward_create.dll");
  EXPECT_EQ(Field(proc[4], "module"), "nvngx_dlss.dll");
  EXPECT_EQ(Field(proc[4], "address"), Field(proc[5], "address"));
  // Calls through the forwarding module land in the target, which records them.
  EXPECT_EQ(Lines(world.Record("qvn_ngx_target.dll"), "create").size(), 1u);
  EXPECT_EQ(Lines(world.Record("qvn_ngx_target.dll"), "release").size(), 1u);
  // The forwarder's own code is not on the call path, so it has no create line.
  EXPECT_TRUE(Lines(world.Record("nvngx.dll"), "create").empty());
}

TEST(NgxWorldTest, DriverStoreCopyIsLoadedFromThePrefixRepository) {
  const std::string package = "qvn_fake_ngx.inf_amd64_0123456789abcdef";
  // Clears what an earlier run may have left, since a failed ASSERT further down returns before
  // the removal at the end.
  qvntest::RemoveFromDriverStore(package);
  char windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  ASSERT_GT(n, 0u);
  // The expected path is put together here from the Windows directory, independently of the helper
  // being checked.
  EXPECT_EQ(qvntest::DriverStoreRepository(),
            std::string(windows, n) + "\\System32\\DriverStore\\FileRepository\\");
  const std::string path = qvntest::PlaceInDriverStore("full", "_nvngx.dll", package);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, qvntest::DriverStoreRepository() + package + "\\_nvngx.dll");

  NgxWorld world(CurrentTestName());
  // A full path makes the game load the DriverStore copy, as the world's folder holds no provider
  // at all.
  EXPECT_EQ(world.Run({"d3d12", "ngx:" + path, "create", "release"}), 0);
  EXPECT_EQ(Field(Lines(world.Output(), "create")[0], "result"), "0x00000001");
  // The record lies beside the provider in the repository and not in the world's folder, so
  // world.Record cannot find it.
  const auto record = qvntest::ReadTextLines(path + ".record.txt");
  ASSERT_EQ(Lines(record, "create").size(), 1u);
  EXPECT_EQ(Field(Lines(record, "create")[0], "caller"), "qvn_d3d12_game.exe");
  // The world's destructor cleans up its own folder only, so the package has to be removed by
  // hand; the attribute check confirms the copy is gone.
  qvntest::RemoveFromDriverStore(package);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
