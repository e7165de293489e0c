// Compares DecodeInstruction with the cross binutils disassembler over the code sections of
// several of Wine's 64-bit PE DLLs: every instruction the disassembler decodes must get the same
// length from our decoder, the same RIP-relative operand address (from the displacement the
// decoder locates) and the same target for every direct branch. The corpus is read at run time
// from the installed Wine; without the disassembler or the DLLs the test skips, and its own main
// then returns kSkippedExitCode so that CTest shows it skipped, not passed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/x64/insn_decoder.h"

namespace {

constexpr const char* kWineDllDir = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/";
constexpr const char* kObjdump = "/usr/bin/x86_64-w64-mingw32-objdump";
constexpr const char* kAssembler = "/usr/bin/x86_64-w64-mingw32-as";

struct Listed {
  uint64_t address;
  uint8_t length;
  std::string text;  // mnemonic and operands, for failure messages
  bool rip_relative = false;     // an operand [rip+...] or [eip+...]
  bool has_rip_target = false;   // the listing's "# <address>" comment for it
  uint64_t rip_target = 0;
  bool direct_branch = false;    // jmp/jcc/call/loop/jrcxz/xbegin with an address operand
  uint64_t branch_target = 0;
};

// One disassembly: the instructions as listed and every listed byte by address, so the decoder
// can be fed the bytes that follow each instruction, as it is in real code.
struct Disassembly {
  std::vector<Listed> instructions;
  std::map<uint64_t, std::vector<uint8_t>> runs;  // contiguous byte runs keyed by start address
  size_t bad = 0;
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses "   170001000:\t48 83 ec 28      \tsub    rsp,0x28".
bool ParseLine(const std::string& line, uint64_t* address, std::vector<uint8_t>* bytes, std::string* text) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < line.size() && HexDigit(line[i]) >= 0; ++i, ++digits) value = value * 16 + HexDigit(line[i]);
  if (digits == 0 || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != '\t') return false;
  i += 2;
  bytes->clear();
  while (i + 1 < line.size() && HexDigit(line[i]) >= 0 && HexDigit(line[i + 1]) >= 0) {
    bytes->push_back(static_cast<uint8_t>(HexDigit(line[i]) * 16 + HexDigit(line[i + 1])));
    i += 2;
    if (i < line.size() && line[i] == ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (bytes->empty()) return false;
  *text = (i < line.size() && line[i] == '\t') ? line.substr(i + 1) : std::string();
  *address = value;
  return true;
}

bool ParseHex(const std::string& text, size_t at, uint64_t* value) {
  if (text.compare(at, 2, "0x") == 0) at += 2;
  uint64_t v = 0;
  size_t digits = 0;
  for (; at < text.size() && HexDigit(text[at]) >= 0; ++at, ++digits) v = v * 16 + HexDigit(text[at]);
  if (digits == 0 || digits > 16 || (at < text.size() && text[at] != ' ')) return false;
  *value = v;
  return true;
}

bool IsPrefixWord(const std::string& word) {
  static const char* const kPrefixes[] = {"bnd",  "notrack", "data16", "addr32", "ds",  "cs",   "es",
                                          "ss",   "fs",      "gs",     "lock",   "rep", "repz", "repnz",
                                          "repe", "repne",   "xacquire", "xrelease"};
  for (const char* prefix : kPrefixes) {
    if (word == prefix) return true;
  }
  return word.rfind("rex", 0) == 0 || word.rfind("{", 0) == 0;
}

// Fills what the listing says of operands: the RIP-relative address (objdump comments it as
// "# <address> <symbol>") and the target of a direct branch (its only operand).
void ParseOperands(Listed* listed) {
  const std::string& text = listed->text;
  const size_t rip = text.find("[rip");
  const size_t eip = text.find("[eip");
  if (rip != std::string::npos || eip != std::string::npos) {
    listed->rip_relative = true;
    const size_t comment = text.find("# ", rip != std::string::npos ? rip : eip);
    if (comment != std::string::npos) listed->has_rip_target = ParseHex(text, comment + 2, &listed->rip_target);
  }
  size_t at = 0;
  std::string mnemonic;
  for (;;) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find(' ', at);
    mnemonic = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos || !IsPrefixWord(mnemonic)) {
      at = end;
      break;
    }
    at = end;
  }
  const bool branch_family = mnemonic[0] == 'j' || mnemonic.rfind("call", 0) == 0 || mnemonic.rfind("loop", 0) == 0 ||
                             mnemonic == "xbegin";
  if (!branch_family || at == std::string::npos) return;
  while (at < text.size() && text[at] == ' ') ++at;
  listed->direct_branch = ParseHex(text, at, &listed->branch_target);
}

bool Disassemble(const std::string& dll, Disassembly* out) {
  const std::string command = std::string(kObjdump) + " -d --insn-width=15 -M intel '" + dll + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string line;
  char chunk[4096];
  uint64_t run_start = 0, run_end = 0;
  std::vector<uint8_t>* run = nullptr;
  uint64_t address;
  std::vector<uint8_t> bytes;
  std::string text;
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) {
    line += chunk;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    if (ParseLine(line, &address, &bytes, &text)) {
      if (run == nullptr || address != run_end) {
        run_start = address;
        run = &out->runs[run_start];
      }
      run->insert(run->end(), bytes.begin(), bytes.end());
      run_end = address + bytes.size();
      if (text.find("(bad)") != std::string::npos) {
        ++out->bad;
      } else if (!text.empty()) {
        Listed listed{address, static_cast<uint8_t>(bytes.size()), text};
        ParseOperands(&listed);
        out->instructions.push_back(listed);
      }
    }
    line.clear();
  }
  return pclose(pipe) == 0;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

struct Agreement {
  size_t agree = 0;
  size_t disagree = 0;
  size_t rip_operands = 0;  // RIP-relative operand addresses compared
  size_t branches = 0;      // direct branch targets compared
};

// What the decoder says differently from the listing about one instruction, or empty.
std::string Difference(const Listed& listed, const uint8_t* code, bool decoded, const qvn::x64::Instruction& insn,
                       Agreement* counts) {
  if (!decoded) return "decoder refused it";
  if (insn.length != listed.length) return "decoder length " + std::to_string(insn.length);
  if (insn.rip_relative != listed.rip_relative) {
    return insn.rip_relative ? "decoder sees a RIP-relative operand" : "decoder misses the RIP-relative operand";
  }
  const uint64_t next = listed.address + insn.length;
  if (insn.rip_relative) {
    if (!listed.has_rip_target) return "listing gives no address for the RIP-relative operand";
    int32_t disp = 0;
    std::memcpy(&disp, code + insn.disp_offset, sizeof(disp));
    uint64_t target = next + static_cast<uint64_t>(static_cast<int64_t>(disp));
    if (insn.address_size_prefix) target &= 0xFFFFFFFFull;  // EIP-relative
    ++counts->rip_operands;
    if (target != listed.rip_target) {
      char buffer[96];
      std::snprintf(buffer, sizeof(buffer), "decoder's RIP-relative address 0x%llx (displacement at +%u)",
                    static_cast<unsigned long long>(target), insn.disp_offset);
      return buffer;
    }
  }
  const bool decoder_branch = insn.branch != qvn::x64::BranchKind::kNone;
  if (insn.other_relative) return "";  // xbegin: relocation refuses it; no target reported
  if (decoder_branch != listed.direct_branch) {
    return decoder_branch ? "decoder sees a relative branch" : "decoder misses the relative branch";
  }
  if (decoder_branch) {
    const uint64_t target = next + static_cast<uint64_t>(static_cast<int64_t>(insn.branch_displacement));
    ++counts->branches;
    if (target != listed.branch_target) {
      char buffer[96];
      std::snprintf(buffer, sizeof(buffer), "decoder's branch target 0x%llx (field at +%u)",
                    static_cast<unsigned long long>(target), insn.branch_disp_offset);
      return buffer;
    }
  }
  return "";
}

// Decodes every listed instruction at its address with the bytes that follow it and compares
// length, RIP-relative address and branch target with the listing; the first differences are
// reported as failures.
Agreement Compare(const char* name, const Disassembly& dis) {
  Agreement counts;
  for (const Listed& listed : dis.instructions) {
    auto it = dis.runs.upper_bound(listed.address);
    --it;
    const size_t offset = listed.address - it->first;
    const uint8_t* code = it->second.data() + offset;
    const size_t available = it->second.size() - offset;
    qvn::x64::Instruction insn;
    const bool decoded = qvn::x64::DecodeInstruction(code, available, &insn);
    const std::string difference = Difference(listed, code, decoded, insn, &counts);
    if (difference.empty()) {
      ++counts.agree;
      continue;
    }
    ++counts.disagree;
    if (counts.disagree <= 20) {
      ADD_FAILURE() << name << " at 0x" << std::hex << listed.address << std::dec << ": "
                    << Hex(code, listed.length) << " (" << listed.text << "): " << difference;
    }
  }
  return counts;
}

void Report(const char* name, const Disassembly& dis, const Agreement& counts) {
  std::printf("%-20s %zu instructions, %zu agree, %zu disagree (%zu RIP-relative addresses, %zu branch targets "
              "compared), %zu (bad) skipped\n",
              name, dis.instructions.size(), counts.agree, counts.disagree, counts.rip_operands, counts.branches,
              dis.bad);
}

TEST(ObjdumpCorpus, DecoderAgreesWithDisassemblerOnWineDlls) {
  if (!FileExists(kObjdump)) GTEST_SKIP() << "no " << kObjdump;
  const char* kDlls[] = {"ntdll.dll", "kernelbase.dll", "msvcrt.dll", "ucrtbase.dll", "d3d12.dll",
                         "user32.dll", "d3dcompiler_47.dll", "wined3d.dll"};
  std::string missing;
  for (const char* name : kDlls) {
    const std::string path = std::string(kWineDllDir) + name;
    if (!FileExists(path)) {
      missing += missing.empty() ? name : std::string(", ") + name;
      continue;
    }
    Disassembly dis;
    ASSERT_TRUE(Disassemble(path, &dis)) << path;
    ASSERT_FALSE(dis.instructions.empty()) << path;
    const Agreement counts = Compare(name, dis);
    Report(name, dis, counts);
    EXPECT_EQ(counts.disagree, 0u) << name;
    EXPECT_GT(counts.rip_operands, 0u) << name;
    EXPECT_GT(counts.branches, 0u) << name;
  }
  // What was present has been compared (a disagreement there still fails the test); an
  // incomplete corpus is not a pass.
  if (!missing.empty()) GTEST_SKIP() << "Wine DLLs missing from " << kWineDllDir << ": " << missing;
}

// The forms Wine's code lacks (VEX, EVEX, XOP, 3DNow!, SSE4a, odd immediates, every branch form),
// assembled from our own source file by the cross assembler.
TEST(ObjdumpCorpus, DecoderAgreesWithDisassemblerOnAssembledForms) {
  if (!FileExists(kObjdump) || !FileExists(kAssembler)) GTEST_SKIP() << "no cross binutils";
  const std::string object = testing::TempDir() + "qvn_x64_instruction_forms.o";
  const std::string command =
      std::string(kAssembler) + " -o '" + object + "' '" + QVN_X64_FORMS_SOURCE + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  Disassembly dis;
  ASSERT_TRUE(Disassemble(object, &dis));
  std::remove(object.c_str());
  EXPECT_EQ(dis.bad, 0u) << "the forms file assembles to something the disassembler rejects";
  EXPECT_GT(dis.instructions.size(), 200u);
  const Agreement counts = Compare("instruction_forms.s", dis);
  Report("instruction_forms.s", dis, counts);
  EXPECT_EQ(counts.disagree, 0u);
}

}  // namespace

// A run in which every test passed or skipped, and at least one skipped, ends with this code;
// CTest shows the test as skipped (SKIP_RETURN_CODE). Any failure still ends with 1.
constexpr int kSkippedExitCode = 77;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExitCode : 0;
}
