// Compares DecodeInstruction with the cross binutils disassembler over the code sections of
// several of Wine's 64-bit PE DLLs: every instruction the disassembler decodes must get the same
// length from our decoder. The corpus is read at run time from the installed Wine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        out->instructions.push_back({address, static_cast<uint8_t>(bytes.size()), text});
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

// Decodes every listed instruction at its address with the bytes that follow it and returns
// how many lengths differ from the listing; the first differences are reported as failures.
size_t CountDisagreements(const char* name, const Disassembly& dis, size_t* agree_out) {
  size_t agree = 0, disagree = 0;
  for (const Listed& listed : dis.instructions) {
    auto it = dis.runs.upper_bound(listed.address);
    --it;
    const size_t offset = listed.address - it->first;
    const uint8_t* code = it->second.data() + offset;
    const size_t available = it->second.size() - offset;
    qvn::x64::Instruction insn;
    const bool decoded = qvn::x64::DecodeInstruction(code, available, &insn);
    if (decoded && insn.length == listed.length) {
      ++agree;
      continue;
    }
    ++disagree;
    if (disagree <= 20) {
      ADD_FAILURE() << name << " at 0x" << std::hex << listed.address << std::dec << ": "
                    << Hex(code, listed.length) << " (" << listed.text << ") listed length "
                    << int(listed.length) << ", decoder "
                    << (decoded ? std::to_string(insn.length) : std::string("refused"));
    }
  }
  *agree_out = agree;
  return disagree;
}

TEST(ObjdumpCorpus, DecoderAgreesWithDisassemblerOnWineDlls) {
  if (!FileExists(kObjdump)) GTEST_SKIP() << "no " << kObjdump;
  const char* kDlls[] = {"ntdll.dll", "kernelbase.dll", "msvcrt.dll", "ucrtbase.dll", "d3d12.dll",
                         "user32.dll", "d3dcompiler_47.dll", "wined3d.dll"};
  size_t dlls_read = 0;
  for (const char* name : kDlls) {
    const std::string path = std::string(kWineDllDir) + name;
    if (!FileExists(path)) {
      std::printf("%-20s not installed\n", name);
      continue;
    }
    Disassembly dis;
    ASSERT_TRUE(Disassemble(path, &dis)) << path;
    ASSERT_FALSE(dis.instructions.empty()) << path;
    ++dlls_read;
    size_t agree = 0;
    const size_t disagree = CountDisagreements(name, dis, &agree);
    std::printf("%-20s %zu instructions, %zu agree, %zu disagree, %zu (bad) skipped\n", name,
                dis.instructions.size(), agree, disagree, dis.bad);
    EXPECT_EQ(disagree, 0u) << name;
  }
  if (dlls_read == 0) GTEST_SKIP() << "no Wine DLLs in " << kWineDllDir;
}

// The forms Wine's code lacks (VEX, EVEX, XOP, 3DNow!, SSE4a, odd immediates), assembled from our
// own source file by the cross assembler.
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
  size_t agree = 0;
  const size_t disagree = CountDisagreements("instruction_forms.s", dis, &agree);
  std::printf("%-20s %zu instructions, %zu agree, %zu disagree\n", "instruction_forms.s",
              dis.instructions.size(), agree, disagree);
  EXPECT_EQ(disagree, 0u);
}

}  // namespace
