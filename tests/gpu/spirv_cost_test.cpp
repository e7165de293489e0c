// The static cost counter of the shader benchmark on small hand-assembled modules: what a
// division and a smoothstep cost depending on whether their divisor and edges are constants of
// the module or values the program reads at run time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/gpu/spirv_cost.h"

namespace qvn::gputest {
namespace {

// Ids of the fixed part of every module.
enum : uint32_t {
  kGlsl = 1, kMain, kVoid, kFn, kFloat, kVec3, kPtr, kVar, kC0, kC1, kC3, kLabel, kX, kY, kXs, kBool, kFirstFree
};

void Emit(std::vector<uint32_t>* w, uint32_t op, std::vector<uint32_t> operands) {
  w->push_back(uint32_t(operands.size() + 1) << 16 | op);
  w->insert(w->end(), operands.begin(), operands.end());
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A compute entry point that loads two floats from private variables (values unknown to the
// counter), splats the first into a vector, and then runs `body`.
std::vector<uint32_t> Module(const std::vector<std::vector<uint32_t>>& body) {
  std::vector<uint32_t> w = {0x07230203u, 0x00010000u, 0, 200, 0};
  Emit(&w, 17, {1});                                                   // OpCapability Shader
  Emit(&w, 11, {kGlsl, 0x4C534C47u, 0x6474732Eu, 0x3035342Eu, 0});     // "GLSL.std.450"
  Emit(&w, 14, {0, 1});                                                // OpMemoryModel Logical GLSL450
  Emit(&w, 15, {5, kMain, 0x6E69616Du, 0});                            // OpEntryPoint GLCompute "main"
  Emit(&w, 16, {kMain, 17, 1, 1, 1});                                  // LocalSize 1 1 1
  Emit(&w, 19, {kVoid});
  Emit(&w, 33, {kFn, kVoid});
  Emit(&w, 22, {kFloat, 32});
  Emit(&w, 23, {kVec3, kFloat, 3});
  Emit(&w, 20, {kBool});
  Emit(&w, 32, {kPtr, 6, kFloat});                                     // Private pointer
  Emit(&w, 59, {kPtr, kVar, 6});
  Emit(&w, 43, {kFloat, kC0, Bits(0.2f)});
  Emit(&w, 43, {kFloat, kC1, Bits(0.7f)});
  Emit(&w, 44, {kVec3, kC3, kC0, kC1, kC0});                           // constant composite
  Emit(&w, 54, {kVoid, kMain, 0, kFn});
  Emit(&w, 248, {kLabel});
  Emit(&w, 61, {kFloat, kX, kVar});
  Emit(&w, 61, {kFloat, kY, kVar});
  Emit(&w, 80, {kVec3, kXs, kX, kX, kX});                              // vector of run-time values
  for (const std::vector<uint32_t>& in : body) Emit(&w, in[0], std::vector<uint32_t>(in.begin() + 1, in.end()));
  Emit(&w, 253, {});
  Emit(&w, 56, {});
  return w;
}

TEST(SpirvCost, DivisionsAndSmoothstepCountWhatAGpuIssues) {
  constexpr uint32_t kFDiv = 136, kExtInst = 12, kSmoothStep = 49, r = kFirstFree;
  struct Case {
    const char* what;
    std::vector<uint32_t> insn;
    double arithmetic, transcendental;
  } cases[] = {
      {"scalar by a literal: one multiply", {kFDiv, kFloat, r, kX, kC1}, 1, 0},
      {"by a run-time value: reciprocal and multiply", {kFDiv, kFloat, r, kX, kY}, 1, 1},
      {"a literal by a run-time value", {kFDiv, kFloat, r, kC1, kX}, 1, 1},
      {"vector by a constant composite", {kFDiv, kVec3, r, kXs, kC3}, 3, 0},
      {"vector by a run-time vector", {kFDiv, kVec3, r, kC3, kXs}, 3, 3},
      {"smoothstep, constant edges", {kExtInst, kFloat, r, kGlsl, kSmoothStep, kC0, kC1, kX}, 6, 0},
      {"smoothstep, a run-time edge", {kExtInst, kFloat, r, kGlsl, kSmoothStep, kC0, kY, kX}, 7, 1},
      {"smoothstep of a vector, constant edges", {kExtInst, kVec3, r, kGlsl, kSmoothStep, kC3, kC3, kXs}, 18, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const SpirvCost cost = AnalyseSpirv(Module({c.insn}), nullptr, 0, 0, &error);
    ASSERT_TRUE(error.empty()) << error;
    // The vector splat of the fixture is free (register naming).
    EXPECT_EQ(cost.arithmetic, c.arithmetic);
    EXPECT_EQ(cost.transcendental, c.transcendental);
  }
}

// A vector the program builds from literals is a constant too (as a compiler folds it).
TEST(SpirvCost, DivisionByAVectorBuiltFromLiteralsIsAMultiply) {
  constexpr uint32_t kFDiv = 136, v = kFirstFree, r = kFirstFree + 1;
  std::string error;
  const SpirvCost cost = AnalyseSpirv(Module({{80, kVec3, v, kC0, kC1, kC1}, {kFDiv, kVec3, r, kXs, v}}),
                                      nullptr, 0, 0, &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(cost.arithmetic, 3);
  EXPECT_EQ(cost.transcendental, 0);
}

// Two loops left after unrolling (tile fills): each counts its own iterations per output pixel,
// by its place among the module's loops; the loops beyond a list take its last value.
TEST(SpirvCost, EachLoopCountsItsOwnIterations) {
  constexpr uint32_t kLabelOp = 248, kBranch = 249, kBranchConditional = 250, kLoopMerge = 246, kFMul = 133,
                     kLess = 184;
  uint32_t id = kFirstFree;
  std::vector<std::vector<uint32_t>> body;
  // Loop i: a header with one compare, a body of i + 1 multiplies, an empty continue block.
  for (uint32_t i = 0; i < 2; ++i) {
    const uint32_t header = id++, inner = id++, cont = id++, merge = id++, cond = id++;
    body.push_back({kBranch, header});
    body.push_back({kLabelOp, header});
    body.push_back({kLess, kBool, cond, kX, kY});
    body.push_back({kLoopMerge, merge, cont, 0});
    body.push_back({kBranchConditional, cond, inner, merge});
    body.push_back({kLabelOp, inner});
    for (uint32_t m = 0; m <= i; ++m) body.push_back({kFMul, kFloat, id++, kX, kY});
    body.push_back({kBranch, cont});
    body.push_back({kLabelOp, cont});
    body.push_back({kBranch, header});
    body.push_back({kLabelOp, merge});
  }
  const std::vector<uint32_t> module = Module(body);
  struct Case {
    const char* what;
    std::vector<double> iterations;
    double arithmetic, tile;
  } cases[] = {
      // Per iteration header and body (2, then 3 slots), and the header once more on the way out.
      {"2 and 3 iterations", {2.0, 3.0}, 2 * 2 + 1 + 3 * 3 + 1, 5.0},
      {"one value for both", {2.0}, 2 * 2 + 1 + 3 * 2 + 1, 4.0},
      {"the second loop skipped", {1.0, 0.0}, 2 * 1 + 1 + 0 + 1, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const SpirvCost cost = AnalyseSpirv(module, nullptr, 0, c.iterations, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(cost.arithmetic, c.arithmetic);
    EXPECT_EQ(cost.tile_loops, c.tile);
  }
}

}  // namespace
}  // namespace qvn::gputest
