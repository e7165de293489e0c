/*
 * Estimates what one run of a SPIR-V entry point costs by reading the module, without executing
 * it. Parse splits the words into types, constants and basic blocks; Propagate then evaluates what
 * follows from the constant block and decides the branches that depend on it. From and Chain
 * search the remaining graph for the costliest path, weighting loops by iteration counts the
 * caller supplies. The steps must run in that order, because the search reads the values and block
 * order that Propagate leaves behind. Costing a block also records the bindings it reads and
 * writes.
 */
#include "tests/gpu/spirv_cost.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

namespace qvn::gputest {
namespace {

// Opcodes and extended instructions of the SPIR-V and GLSL.std.450 specifications that the codec
// programs use.
enum Op : uint32_t {
  kExtInstImport = 11, kExtInst = 12, kEntryPoint = 15,
  kTypeVoid = 19, kTypeBool = 20, kTypeInt = 21, kTypeFloat = 22, kTypeVector = 23, kTypeMatrix = 24,
  kTypeImage = 25, kTypeSampler = 26, kTypeSampledImage = 27, kTypeArray = 28, kTypeRuntimeArray = 29,
  kTypeStruct = 30, kTypePointer = 32, kTypeFunction = 33,
  kConstantTrue = 41, kConstantFalse = 42, kConstant = 43, kConstantComposite = 44, kConstantNull = 46,
  kFunction = 54, kFunctionEnd = 56, kFunctionCall = 57, kVariable = 59, kLoad = 61, kStore = 62,
  kAccessChain = 65, kInBoundsAccessChain = 66, kDecorate = 71, kMemberDecorate = 72,
  kVectorShuffle = 79, kCompositeConstruct = 80, kCompositeExtract = 81, kCompositeInsert = 82, kCopyObject = 83,
  kSampledImage = 86, kImageSampleExplicitLod = 88, kImageFetch = 95, kImageRead = 98, kImageWrite = 99, kImage = 100,
  kConvertFToU = 109, kConvertFToS = 110, kConvertSToF = 111, kConvertUToF = 112, kBitcast = 124,
  kSNegate = 126, kFNegate = 127, kIAdd = 128, kFAdd = 129, kISub = 130, kFSub = 131, kIMul = 132, kFMul = 133,
  kUDiv = 134, kSDiv = 135, kFDiv = 136, kUMod = 137, kSRem = 138, kSMod = 139, kFRem = 140, kFMod = 141,
  kVectorTimesScalar = 142, kDot = 148, kAny = 154, kAll = 155, kIsNan = 156, kIsInf = 157,
  kLogicalEqual = 164, kLogicalNotEqual = 165, kLogicalOr = 166, kLogicalAnd = 167, kLogicalNot = 168,
  kSelect = 169, kIEqual = 170, kINotEqual = 171, kUGreaterThan = 172, kSGreaterThan = 173,
  kUGreaterThanEqual = 174, kSGreaterThanEqual = 175, kULessThan = 176, kSLessThan = 177,
  kULessThanEqual = 178, kSLessThanEqual = 179, kFOrdEqual = 180, kFUnordEqual = 181, kFOrdNotEqual = 182,
  kFUnordNotEqual = 183, kFOrdLessThan = 184, kFUnordLessThan = 185, kFOrdGreaterThan = 186,
  kFUnordGreaterThan = 187, kFOrdLessThanEqual = 188, kFUnordLessThanEqual = 189, kFOrdGreaterThanEqual = 190,
  kFUnordGreaterThanEqual = 191, kShiftRightLogical = 194, kShiftRightArithmetic = 195, kShiftLeftLogical = 196,
  kBitwiseOr = 197, kBitwiseXor = 198, kBitwiseAnd = 199, kNot = 200, kBitFieldInsert = 201,
  kBitFieldSExtract = 202, kBitFieldUExtract = 203, kControlBarrier = 224, kMemoryBarrier = 225,
  kPhi = 245, kLoopMerge = 246, kSelectionMerge = 247, kLabel = 248, kBranch = 249, kBranchConditional = 250,
  kSwitch = 251, kKill = 252, kReturn = 253, kReturnValue = 254, kUnreachable = 255,
};

// These numbers overlap those of Op (43 is kFClamp here and kConstant there), so they may only be
// compared with the instruction number inside a kExtInst, its args[1].
enum Glsl : uint32_t {
  kRound = 1, kRoundEven = 2, kTrunc = 3, kFAbs = 4, kSAbs = 5, kFSign = 6, kSSign = 7, kFloor = 8, kCeil = 9,
  kFract = 10, kPow = 26, kExp = 27, kLog = 28, kExp2 = 29, kLog2 = 30, kSqrt = 31, kInverseSqrt = 32,
  kFMin = 37, kUMin = 38, kSMin = 39, kFMax = 40, kUMax = 41, kSMax = 42, kFClamp = 43, kUClamp = 44,
  kSClamp = 45, kFMix = 46, kStep = 48, kSmoothStep = 49, kFma = 50, kUnpackHalf2x16 = 62, kLength = 66,
  kNMin = 79, kNMax = 80, kNClamp = 81,
};

enum StorageClass : uint32_t { kUniformConstant = 0, kWorkgroup = 4, kPushConstant = 9, kStorageBuffer = 12, kUniform = 2 };
constexpr uint32_t kDecorationBinding = 33, kDecorationOffset = 35, kDecorationArrayStride = 6;

// One decoded instruction. args starts after the result type and result id, so an operand's index
// depends on ShapeOf: the pointer of a kLoad is args[0], but word 3 of the raw instruction that
// Propagate reads.
struct Insn {
  uint32_t op = 0;
  uint32_t type = 0;    // result type, 0 when none
  uint32_t result = 0;  // result id, 0 when none
  std::vector<uint32_t> args;
};

// Whether an instruction has a result type and a result id.
struct Shape {
  bool type, result;
};
// Decides how many leading words Parse takes off before the operands. An opcode not listed is
// taken to have both a type and a result, so one that lacks either must be added here before
// modules use it, or its operands shift.
Shape ShapeOf(uint32_t op) {
  switch (op) {
    case 2: case 3: case 4: case 5: case 6: case 8: case 10: case 14: case 15: case 16: case 17: case 56: case 62:
    case 63: case 71: case 72: case 99: case 224: case 225: case 246: case 247: case 249: case 250: case 251:
    case 252: case 253: case 254: case 255: case 317: case 330: case 331: case 332: case 5632: case 5633:
      return {false, false};
    case 7: case 11: case 73: case 248:
      return {false, true};
    default:
      if (op >= kTypeVoid && op <= kTypeFunction) return {false, true};
      return {true, true};
  }
}

// Parse fills this by position, as in Type{op, width, is_signed}, so the order of the first three
// fields matters. For an array, count is 0 when its length is not a known constant.
struct Type {
  uint32_t op = 0;
  uint32_t width = 32;
  bool is_signed = false;
  uint32_t element = 0;  // vector/array element, pointer pointee
  uint32_t count = 1;    // vector components, array length
  uint32_t storage = 0;  // pointer storage class
  std::vector<uint32_t> members;
};

// A value worked out ahead of time, one 32-bit word per scalar component with structures
// flattened. Floats are kept as their bit pattern and booleans as 0 or 1. When known is false,
// words must not be relied on.
struct Value {
  bool known = false;
  std::vector<uint32_t> words;
};

// A basic block of the entry function. merge and continue_target are label ids, not block indices,
// and mean something only when loop_header is set.
struct Block {
  uint32_t label = 0;
  std::vector<Insn> body;
  Insn terminator;
  uint32_t merge = 0, continue_target = 0;  // from OpLoopMerge
  bool loop_header = false;
};

// Costs by kind. Total weighs a transcendental operation as four arithmetic ones: 10 arithmetic, 2
// transcendental and 3 memory give 10 + 8 + 3 = 21. tile carries loop iterations for the report
// and stays out of Total, so it never affects which path is longest.
struct Cost3 {
  double arithmetic = 0, transcendental = 0, memory = 0, tile = 0;
  double Total() const { return arithmetic + 4.0 * transcendental + memory; }
  Cost3& operator+=(const Cost3& o) {
    arithmetic += o.arithmetic;
    transcendental += o.transcendental;
    memory += o.memory;
    tile += o.tile;
    return *this;
  }
  Cost3 Scaled(double f) const { return Cost3{arithmetic * f, transcendental * f, memory * f, tile * f}; }
};

class Analyser {
 public:
  // The words are held by reference and the constants by pointer, so both must outlive the
  // analyser. With constant_bytes 0 the pointer is never read and may be null.
  Analyser(const std::vector<uint32_t>& words, const uint8_t* constants, size_t constant_bytes,
           std::vector<double> tile)
      : words_(words), constants_(constants), constant_bytes_(constant_bytes), tile_(std::move(tile)) {}

  bool Run(SpirvCost* out, std::string* error) {
    // Five words make up the SPIR-V header, and the first is its magic number. A module stored in
    // the other byte order fails this comparison too.
    if (words_.size() < 5 || words_[0] != 0x07230203u) return Fail(error, "not a SPIR-V module");
    if (!Parse(error)) return false;
    if (blocks_.empty()) return Fail(error, "no entry function");
    Propagate();
    const Cost3 c = From(0, kEnd);
    // A negative total can only be the kNone marker, since real costs are not negative unless the
    // caller passes negative iteration counts. It means no explored path reached a return.
    if (c.Total() < 0) return Fail(error, "no path to the end of the entry point");
    out->arithmetic = c.arithmetic;
    out->transcendental = c.transcendental;
    out->memory = c.memory;
    out->tile_loops = c.tile;
    // These sets are filled by InsnCost while From runs, so they are complete only now. They cover
    // explored branches that reach their target, not just the longest path, and leave out branches
    // the constants rule out.
    out->read_bindings = reads_;
    out->written_bindings = writes_;
    return true;
  }

 private:
  static constexpr size_t kEnd = std::numeric_limits<size_t>::max();

  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  bool Parse(std::string* error) {
    uint32_t entry = 0;
    size_t i = 5;
    bool in_entry = false;
    Block* current = nullptr;
    while (i < words_.size()) {
      // The first word of an instruction holds its length in the upper 16 bits and its opcode in
      // the lower 16. A length of 0 would keep the loop in place forever, and one past the end
      // would read outside the module.
      const uint32_t count = words_[i] >> 16, op = words_[i] & 0xFFFF;
      if (count == 0 || i + count > words_.size()) return Fail(error, "malformed instruction stream");
      Insn in;
      in.op = op;
      size_t a = i + 1;
      const Shape shape = ShapeOf(op);
      if (shape.type) in.type = words_[a++];
      if (shape.result) in.result = words_[a++];
      in.args.assign(words_.begin() + long(a), words_.begin() + long(i + count));
      i += count;
      switch (op) {
        // args[1] is the id of the entry function. If a module declares several entry points, the
        // last one is analysed.
        case kEntryPoint: entry = in.args[1]; break;
        case kExtInstImport: glsl_ = in.result; break;
        case kDecorate:
          if (in.args.size() >= 3 && in.args[1] == kDecorationBinding) binding_[in.args[0]] = in.args[2];
          if (in.args.size() >= 3 && in.args[1] == kDecorationArrayStride) stride_[in.args[0]] = in.args[2];
          break;
        case kMemberDecorate:
          if (in.args.size() >= 4 && in.args[2] == kDecorationOffset) offset_[{in.args[0], in.args[1]}] = in.args[3];
          break;
        case kTypeBool: types_[in.result] = Type{op}; break;
        case kTypeInt: types_[in.result] = Type{op, in.args[0], in.args[1] != 0}; break;
        case kTypeFloat: types_[in.result] = Type{op, in.args[0]}; break;
        case kTypeVector: case kTypeMatrix: {
          Type t{op};
          t.element = in.args[0];
          t.count = in.args[1];
          types_[in.result] = t;
          break;
        }
        case kTypeArray: {
          Type t{op};
          t.element = in.args[0];
          // Works in one pass because SPIR-V declares a constant before the type that uses it as a
          // length.
          t.count = values_[in.args[1]].known ? values_[in.args[1]].words[0] : 0;
          types_[in.result] = t;
          break;
        }
        case kTypeStruct: {
          Type t{op};
          t.members = in.args;
          types_[in.result] = t;
          break;
        }
        case kTypePointer: {
          Type t{op};
          t.storage = in.args[0];
          t.element = in.args[1];
          types_[in.result] = t;
          break;
        }
        case kTypeImage: case kTypeSampler: case kTypeSampledImage: case kTypeRuntimeArray: case kTypeVoid:
        case kTypeFunction:
          types_[in.result] = Type{op};
          break;
        case kConstantTrue: values_[in.result] = Value{true, {1}}; break;
        case kConstantFalse: values_[in.result] = Value{true, {0}}; break;
        case kConstant:
          values_[in.result] = Value{true, {in.args[0]}};
          literals_.insert(in.result);
          break;
        case kConstantNull:
          values_[in.result] = Value{true, std::vector<uint32_t>(Components(in.type), 0)};
          literals_.insert(in.result);
          break;
        // Remembered for the whole module so that IsLiteral can later look through a vector built
        // from constants inside a function.
        case kCompositeConstruct: composites_[in.result] = in.args; break;
        // Joins the words of the elements in order, so a composite of composites comes out flat.
        // One unknown element makes the whole unknown.
        case kConstantComposite: {
          literals_.insert(in.result);
          Value v{true, {}};
          for (uint32_t id : in.args) {
            const Value& e = values_[id];
            if (!e.known) v.known = false;
            v.words.insert(v.words.end(), e.words.begin(), e.words.end());
          }
          values_[in.result] = v;
          break;
        }
        case kVariable: {
          variables_[in.result] = types_[in.type].storage;
          break;
        }
        case kFunction: in_entry = in.result == entry; break;
        case kFunctionEnd: in_entry = false; current = nullptr; break;
        case kFunctionCall:
          if (in_entry) return Fail(error, "the entry point calls a function: inline it first");
          break;
        default: break;
      }
      // Types, constants and decorations above are collected from the whole module; blocks only
      // from the entry function.
      if (!in_entry) continue;
      if (op == kLabel) {
        blocks_.push_back(Block{in.result});
        // Points into blocks_, so the next push_back may invalidate it. The terminator clears it,
        // and the next label sets it again after its own push_back.
        current = &blocks_.back();
        index_[in.result] = blocks_.size() - 1;
        continue;
      }
      if (!current) continue;
      if (op == kLoopMerge) {
        current->loop_header = true;
        current->merge = in.args[0];
        current->continue_target = in.args[1];
      } else if (op == kBranch || op == kBranchConditional || op == kSwitch || op == kReturn ||
                 op == kReturnValue || op == kKill || op == kUnreachable) {
        current->terminator = in;
        current = nullptr;
      } else if (op != kSelectionMerge) {
        current->body.push_back(in);
      }
    }
    return true;
  }

  // Scalar components of a value of `type` (structs and arrays flattened).
  uint32_t Components(uint32_t type) const {
    auto it = types_.find(type);
    if (it == types_.end()) return 1;
    const Type& t = it->second;
    switch (t.op) {
      case kTypeVector: case kTypeMatrix: case kTypeArray: return t.count * Components(t.element);
      case kTypeStruct: {
        uint32_t n = 0;
        for (uint32_t m : t.members) n += Components(m);
        return n;
      }
      default: return 1;
    }
  }
  uint32_t ScalarType(uint32_t type) const {
    auto it = types_.find(type);
    if (it == types_.end()) return type;
    if (it->second.op == kTypeVector) return it->second.element;
    return type;
  }
  bool IsFloat(uint32_t type) const {
    auto it = types_.find(ScalarType(type));
    return it != types_.end() && it->second.op == kTypeFloat;
  }
  bool IsSigned(uint32_t type) const {
    auto it = types_.find(ScalarType(type));
    return it != types_.end() && it->second.is_signed;
  }
  // Storage class behind a pointer: the variable's own, or for an access chain the one Propagate
  // stored in roots_, so it needs that first pass. Other pointers count as function storage, which
  // costs nothing to load or store.
  uint32_t PointeeStorage(uint32_t pointer_id) const {
    auto v = variables_.find(pointer_id);
    if (v != variables_.end()) return v->second;
    auto r = roots_.find(pointer_id);
    if (r != roots_.end()) return r->second;
    return 7;  // Function
  }

  // ---- values derived from the constant block ----

  static float F(uint32_t w) {
    // Copying the bytes keeps the bit pattern exactly and avoids reading an integer through a
    // float pointer, which C++ leaves undefined.
    float f;
    std::memcpy(&f, &w, 4);
    return f;
  }
  static uint32_t W(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
  }

  // Works out an instruction's result from its operands, or returns an unknown Value when an
  // operand is unknown or the operation is not handled. Unknown is the careful answer: it keeps
  // both sides of a branch in play. It needs operands evaluated earlier, which Propagate's block
  // order provides.
  Value Evaluate(const Insn& in, size_t block, const std::vector<std::vector<bool>>& edge_from) {
    // An id not seen before is inserted as unknown. Several of these references are held at once,
    // which works because an unordered_map keeps its elements in place when it grows.
    auto get = [&](uint32_t id) -> const Value& { return values_[id]; };
    auto all_known = [&](size_t first) {
      for (size_t a = first; a < in.args.size(); ++a)
        if (!get(in.args[a]).known) return false;
      return true;
    };
    const uint32_t n = Components(in.type);
    switch (in.op) {
      case kPhi: {
        Value v;
        bool any = false;
        // Operands come in pairs of value and predecessor label. Incoming values must agree on the
        // executable edges: 3 and 3 give 3, while 3 and 5 give unknown. As back edges are never
        // marked, a phi in a loop header takes the value it enters the loop with.
        for (size_t a = 0; a + 1 < in.args.size(); a += 2) {
          auto p = index_.find(in.args[a + 1]);
          if (p == index_.end()) continue;
          if (!edge_from[block][p->second]) continue;  // not an executable edge (or a back edge)
          const Value& e = get(in.args[a]);
          if (!e.known) return Value{};
          if (any && e.words != v.words) return Value{};
          v = e;
          any = true;
        }
        return any ? v : Value{};
      }
      case kAccessChain: case kInBoundsAccessChain: {
        const uint32_t base = in.args[0];
        const uint32_t storage = PointeeStorage(base);
        // Only chains that start directly at a push constant variable are followed; a chain built
        // on another chain stays unknown.
        if (storage != kPushConstant || !variables_.count(base)) return Value{};
        // Byte offset of the element within the block.
        uint32_t type = types_[types_[in.type].op == kTypePointer ? VariableType(base) : 0].element;
        uint32_t offset = 0;
        for (size_t a = 1; a < in.args.size(); ++a) {
          const Value& ix = get(in.args[a]);
          if (!ix.known) return Value{};
          const uint32_t k = ix.words[0];
          const Type& t = types_[type];
          // Struct members add their decorated offset, vector components 4 bytes each and array
          // elements the decorated stride. A member at offset 16 indexed at component 2 gives 16 +
          // 8 = 24.
          if (t.op == kTypeStruct) {
            offset += offset_[{type, k}];
            type = t.members[k];
          } else if (t.op == kTypeVector) {
            offset += 4 * k;
            type = t.element;
          } else if (t.op == kTypeArray) {
            offset += stride_[type] * k;
            type = t.element;
          } else {
            return Value{};
          }
        }
        // The result is a pointer and so has no value itself. Its byte offset is kept aside for
        // the kLoad that follows it.
        pc_offset_[in.result] = offset;
        return Value{};
      }
      case kLoad: {
        auto o = pc_offset_.find(in.args[0]);
        if (o == pc_offset_.end()) return Value{};
        Value v{true, {}};
        // Components are read as consecutive 4-byte words. Words beyond the supplied block become
        // 0 and still count as known: with 16 bytes, a two-component load at offset 12 takes its
        // first word from the block and 0 for the second.
        for (uint32_t c = 0; c < n; ++c) {
          const size_t at = o->second + 4 * c;
          uint32_t w = 0;
          if (at + 4 <= constant_bytes_) std::memcpy(&w, constants_ + at, 4);
          v.words.push_back(w);
        }
        return v;
      }
      case kCopyObject: case kBitcast:
        return get(in.args[0]);
      // Handles a single index that yields a scalar; deeper paths and whole sub-vectors stay
      // unknown.
      case kCompositeExtract: {
        const Value& c = get(in.args[0]);
        if (!c.known || in.args.size() != 2 || n != 1 || in.args[1] >= c.words.size()) return Value{};
        return Value{true, {c.words[in.args[1]]}};
      }
      case kCompositeConstruct: {
        if (!all_known(0)) return Value{};
        Value v{true, {}};
        for (uint32_t id : in.args) v.words.insert(v.words.end(), get(id).words.begin(), get(id).words.end());
        return v;
      }
      case kVectorShuffle: {
        const Value& a = get(in.args[0]);
        const Value& b = get(in.args[1]);
        if (!a.known || !b.known) return Value{};
        Value v{true, {}};
        // Indices run through both vectors as if joined: with two words in a, index 3 picks b's
        // second word. 0xFFFFFFFF is SPIR-V's mark for an undefined component, so nothing can be
        // known about it.
        for (size_t s = 2; s < in.args.size(); ++s) {
          const uint32_t k = in.args[s];
          if (k == 0xFFFFFFFFu) return Value{};
          v.words.push_back(k < a.words.size() ? a.words[k] : b.words[k - a.words.size()]);
        }
        return v;
      }
      case kSelect: {
        // Both choices must be known along with the condition, even though only one is used. A
        // one-word condition selects for all components, a longer one component by component.
        if (!all_known(0)) return Value{};
        const Value& c = get(in.args[0]);
        Value v{true, {}};
        for (uint32_t k = 0; k < n; ++k)
          v.words.push_back(c.words[c.words.size() == 1 ? 0 : k] ? get(in.args[1]).words[k] : get(in.args[2]).words[k]);
        return v;
      }
      default: break;
    }
    if (in.op == kExtInst) {
      // args[0] is the instruction set and args[1] the instruction number, both no value ids to
      // look up here, so operands begin at args[2].
      if (in.args.size() < 2 || !all_known(2)) return Value{};
      const uint32_t inst = in.args[1];
      Value v{true, {}};
      for (uint32_t k = 0; k < n; ++k) {
        auto arg = [&](size_t a) { return get(in.args[2 + a]).words[k]; };
        switch (inst) {
          case kFMin: case kNMin: v.words.push_back(W(std::fmin(F(arg(0)), F(arg(1))))); break;
          case kFMax: case kNMax: v.words.push_back(W(std::fmax(F(arg(0)), F(arg(1))))); break;
          case kFClamp: case kNClamp: v.words.push_back(W(std::fmin(std::fmax(F(arg(0)), F(arg(1))), F(arg(2))))); break;
          case kUMin: v.words.push_back(std::min(arg(0), arg(1))); break;
          case kUMax: v.words.push_back(std::max(arg(0), arg(1))); break;
          case kSMin: v.words.push_back(uint32_t(std::min(int32_t(arg(0)), int32_t(arg(1))))); break;
          case kSMax: v.words.push_back(uint32_t(std::max(int32_t(arg(0)), int32_t(arg(1))))); break;
          case kUClamp: v.words.push_back(std::min(std::max(arg(0), arg(1)), arg(2))); break;
          case kSClamp:
            v.words.push_back(uint32_t(std::min(std::max(int32_t(arg(0)), int32_t(arg(1))), int32_t(arg(2)))));
            break;
          case kFAbs: v.words.push_back(W(std::fabs(F(arg(0))))); break;
          case kFloor: v.words.push_back(W(std::floor(F(arg(0))))); break;
          case kCeil: v.words.push_back(W(std::ceil(F(arg(0))))); break;
          default: return Value{};
        }
      }
      return v;
    }
    if (!all_known(0) || in.args.empty()) return Value{};
    const uint32_t operand_type = TypeOf(in.args[0]);
    const bool fl = IsFloat(operand_type), sg = IsSigned(operand_type);
    Value v{true, {}};
    for (uint32_t k = 0; k < n; ++k) {
      auto arg = [&](size_t a) {
        const Value& x = get(in.args[a]);
        // A one-word operand is repeated for each component, which is what lets kVectorTimesScalar
        // share the line for kFMul.
        return x.words[x.words.size() == 1 ? 0 : k];
      };
      const uint32_t a = arg(0);
      const uint32_t b = in.args.size() > 1 ? arg(1) : 0;
      uint32_t r = 0;
      switch (in.op) {
        case kIAdd: r = a + b; break;
        case kISub: r = a - b; break;
        case kIMul: r = a * b; break;
        // Division by zero has no defined result in SPIR-V and would be undefined in C++ as well,
        // so the value becomes unknown.
        case kUDiv: if (b == 0) return Value{}; r = a / b; break;
        case kUMod: if (b == 0) return Value{}; r = a % b; break;
        case kFAdd: r = W(F(a) + F(b)); break;
        case kFSub: r = W(F(a) - F(b)); break;
        case kFMul: case kVectorTimesScalar: r = W(F(a) * F(b)); break;
        case kFDiv: r = W(F(a) / F(b)); break;
        case kFNegate: r = W(-F(a)); break;
        // Negating in 64 bits avoids signed overflow for the smallest integer: -2147483648 becomes
        // 2147483648, which converts back to the same 32-bit pattern.
        case kSNegate: r = uint32_t(-int64_t(int32_t(a))); break;
        // The shift count is masked to 0 to 31, because C++ leaves shifting a 32-bit value by 32
        // or more undefined.
        case kShiftRightLogical: r = a >> (b & 31); break;
        case kShiftRightArithmetic: r = uint32_t(int32_t(a) >> (b & 31)); break;
        case kShiftLeftLogical: r = a << (b & 31); break;
        case kBitwiseOr: r = a | b; break;
        case kBitwiseXor: r = a ^ b; break;
        case kBitwiseAnd: r = a & b; break;
        case kNot: r = ~a; break;
        case kLogicalOr: r = (a || b) ? 1 : 0; break;
        case kLogicalAnd: r = (a && b) ? 1 : 0; break;
        case kLogicalNot: r = a ? 0 : 1; break;
        case kLogicalEqual: r = (!a == !b) ? 1 : 0; break;
        case kLogicalNotEqual: r = (!a != !b) ? 1 : 0; break;
        case kIEqual: r = a == b; break;
        case kINotEqual: r = a != b; break;
        case kUGreaterThan: r = a > b; break;
        case kUGreaterThanEqual: r = a >= b; break;
        case kULessThan: r = a < b; break;
        case kULessThanEqual: r = a <= b; break;
        case kSGreaterThan: r = int32_t(a) > int32_t(b); break;
        case kSGreaterThanEqual: r = int32_t(a) >= int32_t(b); break;
        case kSLessThan: r = int32_t(a) < int32_t(b); break;
        case kSLessThanEqual: r = int32_t(a) <= int32_t(b); break;
        case kFOrdEqual: r = F(a) == F(b); break;
        // Ordered comparisons are false if either side is NaN, but C++ makes != true then, so the
        // NaN tests are needed. The unordered forms below negate the opposite comparison, which
        // makes them true for NaN.
        case kFOrdNotEqual: r = !std::isnan(F(a)) && !std::isnan(F(b)) && F(a) != F(b); break;
        case kFUnordNotEqual: r = !(F(a) == F(b)); break;
        case kFOrdLessThan: r = F(a) < F(b); break;
        case kFOrdGreaterThan: r = F(a) > F(b); break;
        case kFOrdLessThanEqual: r = F(a) <= F(b); break;
        case kFOrdGreaterThanEqual: r = F(a) >= F(b); break;
        case kFUnordLessThan: r = !(F(a) >= F(b)); break;
        case kFUnordGreaterThan: r = !(F(a) <= F(b)); break;
        case kConvertUToF: r = W(float(a)); break;
        case kConvertSToF: r = W(float(int32_t(a))); break;
        case kConvertFToU: r = uint32_t(F(a)); break;
        case kConvertFToS: r = uint32_t(int32_t(F(a))); break;
        default: return Value{};
      }
      (void)fl;
      (void)sg;
      v.words.push_back(r);
    }
    return v;
  }

  // Whether `id` is a constant of the module (a literal or a composite of literals), as opposed
  // to a value of the constant block, which the program reads at run time.
  bool IsLiteral(uint32_t id) const {
    // Composites are looked through one level only: a vector built from other built vectors does
    // not count as a literal.
    if (literals_.count(id)) return true;
    auto it = composites_.find(id);
    if (it == composites_.end()) return false;
    for (uint32_t e : it->second)
      if (!literals_.count(e)) return false;
    return true;
  }

  uint32_t VariableType(uint32_t id) const {
    auto it = variable_types_.find(id);
    return it == variable_types_.end() ? 0 : it->second;
  }
  uint32_t TypeOf(uint32_t id) const {
    auto it = result_types_.find(id);
    return it == result_types_.end() ? 0 : it->second;
  }

  // Reverse post-order, then one forward pass that decides the branches on known values.
  void Propagate() {
    // Result types of everything (for operand typing) and the types of variables.
    size_t i = 5;
    // A second walk over the raw words, with no bounds check of the lengths because Parse has
    // already rejected bad ones. Definitions precede their uses in the stream, so a variable's
    // binding is in place before the chains and loads derived from it.
    while (i < words_.size()) {
      const uint32_t count = words_[i] >> 16, op = words_[i] & 0xFFFF;
      if (ShapeOf(op).type && count >= 3) {
        const uint32_t type = words_[i + 1], id = words_[i + 2];
        result_types_[id] = type;
        if (op == kVariable) variable_types_[id] = type;
        // Which binding a pointer or a loaded image or buffer element comes from.
        if ((op == kAccessChain || op == kInBoundsAccessChain || op == kLoad) && count >= 4) {
          const uint32_t base = words_[i + 3];
          auto bd = binding_.find(base);
          // A load yields the image or data itself, so its binding goes to image_of_; a chain
          // yields another pointer, so it inherits an entry in binding_. InsnCost looks up images
          // in the first and buffer loads in the second.
          if (bd != binding_.end()) {
            if (op == kLoad) image_of_[id] = bd->second;
            else binding_[id] = bd->second;
          }
          if (op != kLoad) roots_[id] = PointeeStorage(base);
        }
        // A sampled image (image and sampler) reads from its image's binding.
        if (op == kSampledImage && count >= 5) {
          auto im = image_of_.find(words_[i + 3]);
          if (im != image_of_.end()) image_of_[id] = im->second;
        }
      }
      i += count;
    }
    const size_t n = blocks_.size();
    std::vector<int> order;
    std::vector<int> state(n, 0);
    // Depth-first search that appends a block after its successors; reversed, the list puts a
    // block ahead of what follows it, back edges aside. It follows every possible branch, so the
    // order does not depend on the constants.
    std::function<void(size_t)> visit = [&](size_t b) {
      state[b] = 1;
      for (size_t s : AllSuccessors(b))
        if (state[s] == 0) visit(s);
      order.push_back(int(b));
    };
    visit(0);
    std::reverse(order.begin(), order.end());
    // Blocks the search never reached keep -1.
    rpo_.assign(n, -1);
    for (size_t k = 0; k < order.size(); ++k) rpo_[size_t(order[k])] = int(k);
    executable_.assign(n, false);
    edge_.assign(n, std::vector<bool>(n, false));  // edge_[to][from], forward edges only
    executable_[0] = true;
    for (int b : order) {
      const size_t block = size_t(b);
      // By the time a block comes up, the blocks that lead to it by forward edges have been
      // handled, so an unmarked one can be skipped for good.
      if (!executable_[block]) continue;
      for (const Insn& in : blocks_[block].body) {
        if (in.result) values_[in.result] = Evaluate(in, block, edge_);
      }
      // Comes after the body because the branch condition is usually computed there. Only edges to
      // later blocks are marked, so each block is evaluated once and no fixed point is sought for
      // loops.
      for (size_t s : TakenSuccessors(block)) {
        if (rpo_[s] > rpo_[block]) {
          edge_[s][block] = true;
          executable_[s] = true;
        }
      }
    }
  }

  std::vector<size_t> AllSuccessors(size_t b) const {
    std::vector<size_t> out;
    const Insn& t = blocks_[b].terminator;
    auto add = [&](uint32_t label) {
      auto it = index_.find(label);
      if (it != index_.end()) out.push_back(it->second);
    };
    if (t.op == kBranch) add(t.args[0]);
    if (t.op == kBranchConditional) {
      add(t.args[1]);
      add(t.args[2]);
    }
    // args holds the selector, the default label, then pairs of literal and label, so the case
    // labels sit at 3, 5 and so on.
    if (t.op == kSwitch) {
      add(t.args[1]);
      for (size_t a = 3; a < t.args.size(); a += 2) add(t.args[a]);
    }
    return out;
  }

  // Narrows AllSuccessors to one target when the condition or selector is known. With cases 1 and
  // 2, a selector of 2 takes the second label and a selector of 7 the default. It depends on
  // values_, so it is only meaningful for a block Propagate has evaluated.
  std::vector<size_t> TakenSuccessors(size_t b) {
    const Insn& t = blocks_[b].terminator;
    auto at = [&](uint32_t label) { return index_.at(label); };
    if (t.op == kBranchConditional) {
      const Value& c = values_[t.args[0]];
      if (c.known) return {at(c.words[0] ? t.args[1] : t.args[2])};
      return {at(t.args[1]), at(t.args[2])};
    }
    if (t.op == kSwitch) {
      const Value& c = values_[t.args[0]];
      if (c.known) {
        for (size_t a = 2; a + 1 < t.args.size(); a += 2)
          if (t.args[a] == c.words[0]) return {at(t.args[a + 1])};
        return {at(t.args[1])};
      }
    }
    return AllSuccessors(b);
  }

  // Kept per block, since many paths share a block. InsnCost's inserts into the binding sets thus
  // happen once, when the block is first costed.
  Cost3 BlockCost(size_t b) {
    auto memo = block_cost_.find(b);
    if (memo != block_cost_.end()) return memo->second;
    Cost3 c;
    for (const Insn& in : blocks_[b].body) c += InsnCost(in);
    block_cost_[b] = c;
    return c;
  }

  // Prices one instruction, mostly by the number of result components, and notes the binding of
  // buffer loads, image reads and image writes. Register shuffling, pointer arithmetic, negation
  // and barriers are free.
  Cost3 InsnCost(const Insn& in) {
    Cost3 c;
    const double n = in.type ? double(Components(in.type)) : 0.0;
    switch (in.op) {
      case kPhi: case kCompositeExtract: case kCompositeConstruct: case kCompositeInsert: case kVectorShuffle:
      case kCopyObject: case kBitcast: case kAccessChain: case kInBoundsAccessChain: case kFNegate:
      case kSampledImage: case kImage: case kVariable: case kControlBarrier: case kMemoryBarrier:
        return c;
      case kLoad: {
        const uint32_t storage = PointeeStorage(in.args[0]);
        // A load costs one memory access however many components it has. Push constants and
        // function variables cost nothing.
        if (storage == kWorkgroup) c.memory = 1;
        if (storage == kStorageBuffer || storage == kUniform) {
          c.memory = 1;
          auto bd = binding_.find(in.args[0]);
          if (bd != binding_.end()) reads_.insert(bd->second);
        }
        return c;
      }
      case kStore:
        if (PointeeStorage(in.args[0]) == kWorkgroup) c.memory = 1;
        return c;
      // A filtered sample counts as one read, as a fetch does.
      case kImageFetch: case kImageRead: case kImageSampleExplicitLod: {
        c.memory = 1;
        auto im = image_of_.find(in.args[0]);
        if (im != image_of_.end()) reads_.insert(im->second);
        return c;
      }
      case kImageWrite: {
        c.memory = 1;
        auto im = image_of_.find(in.args[0]);
        if (im != image_of_.end()) writes_.insert(im->second);
        return c;
      }
      case kFDiv:
        // By a constant of the module: one multiply by the reciprocal the compiler folds.
        if (IsLiteral(in.args[1])) {
          c.arithmetic = n;
          return c;
        }
        // Otherwise a reciprocal and a multiply per component. Three components divided by a
        // run-time value total 3 + 4 * 3 = 15, against 3 when the divisor is a literal.
        c.transcendental = n;
        c.arithmetic = n;
        return c;
      case kFRem: case kFMod:
        c.transcendental = n;
        c.arithmetic = n;
        return c;
      case kUDiv: case kSDiv: case kUMod: case kSRem: case kSMod:
        c.arithmetic = 4 * n;
        return c;
      case kDot: {
        // Counted from the operand because the result is a scalar: a three-component dot product
        // costs 3.
        c.arithmetic = double(Components(TypeOf(in.args[0])));
        return c;
      }
      case kAny: case kAll:
        // Joining three booleans takes two operations; the floor of 1 covers smaller operands.
        c.arithmetic = std::max(1.0, double(Components(TypeOf(in.args[0]))) - 1.0);
        return c;
      case kExtInst: {
        switch (in.args[1]) {
          case kFAbs: return c;
          // A logarithm, a multiply and an exponential. The natural exp and log on the next line
          // are priced as the base-2 form plus one multiply for the change of base.
          case kPow: c.transcendental = 2 * n; c.arithmetic = n; return c;
          case kExp: case kLog: c.transcendental = n; c.arithmetic = n; return c;
          case kExp2: case kLog2: case kSqrt: case kInverseSqrt: c.transcendental = n; return c;
          case kFClamp: case kUClamp: case kSClamp: case kNClamp: c.arithmetic = 2 * n; return c;
          case kSmoothStep:
            // t = clamp((x - e0) / (e1 - e0), 0, 1), t * t * (3 - 2 t). With constant edges the scale
            // and offset fold: a multiply-add, the clamp (two), a multiply, a multiply-add and a
            // multiply; else the two differences and a reciprocal, with a multiply for the
            // multiply-add.
            if (IsLiteral(in.args[2]) && IsLiteral(in.args[3])) {
              c.arithmetic = 6 * n;
              return c;
            }
            c.transcendental = n;
            c.arithmetic = 7 * n;
            return c;
          case kFMix: c.arithmetic = 2 * n; return c;
          case kLength: c.transcendental = 1; c.arithmetic = double(Components(TypeOf(in.args[2]))); return c;
          default: c.arithmetic = n; return c;
        }
      }
      default:
        // Arithmetic, compares, selects, conversions, logical and bit operations.
        c.arithmetic = std::max(n, 1.0);
        return c;
    }
  }

  // Leaves out back edges, so the searched graph has no cycles and the recursion between From and
  // Chain comes to an end.
  std::vector<size_t> ForwardSuccessors(size_t b) {
    std::vector<size_t> out;
    for (size_t s : TakenSuccessors(b))
      if (rpo_[s] > rpo_[b]) out.push_back(s);
    return out;
  }

  // Marks "no path" and is carried in the arithmetic field. Callers compare with half of it, so
  // the test still holds after ordinary costs have been added.
  static constexpr double kNone = -1e300;

  // The longest path from b to `to` (b included, `to` excluded; kEnd: to the entry point's end),
  // entering b's loop when b is a loop header.
  Cost3 From(size_t b, size_t to) {
    if (b == to) return Cost3{};
    const Block& blk = blocks_[b];
    // Chain treats its first block as plain even when it is a loop header. From relies on that
    // below to walk the loop's body without entering the same loop again.
    if (!blk.loop_header) return Chain(b, to);
    const size_t cont = index_.at(blk.continue_target), merge = index_.at(blk.merge);
    // Costs the walk from the header up to the continue target, which is added as one block below.
    // The exit path, from the header to the merge block, is the last partial pass and counts once.
    // With an iteration of 10, four iterations, an exit of 3 and a rest of 20, the total is 40 + 3
    // + 20 = 63.
    Cost3 iteration = Chain(b, cont);
    Cost3 exit = Chain(b, merge);
    if (iteration.Total() <= kNone / 2 || exit.Total() <= kNone / 2) return Cost3{kNone};
    iteration += BlockCost(cont);
    const double iterations = LoopIterations(b);
    Cost3 total = iteration.Scaled(iterations);
    // Set rather than scaled, so it holds this loop's own iteration count; the exit path and the
    // rest add theirs.
    total.tile = iterations;
    total += exit;
    const Cost3 rest = From(merge, to);
    if (rest.Total() <= kNone / 2) return Cost3{kNone};
    total += rest;
    return total;
  }

  // Iterations per output pixel of the loop headed by b: the value for its place among the
  // module's loops (in block order), the last value for the loops beyond the list.
  double LoopIterations(size_t b) const {
    // With {8, 2}, the first loop gets 8 and later ones 2. An empty list gives 0, which leaves
    // only the exit pass of each loop. Loops are counted by position, so one in a branch that is
    // not taken still uses up its place.
    if (tile_.empty()) return 0;
    size_t ordinal = 0;
    for (size_t i = 0; i < b; ++i)
      if (blocks_[i].loop_header) ++ordinal;
    return tile_[std::min(ordinal, tile_.size() - 1)];
  }

  // b itself as a plain block, then the longest continuation.
  Cost3 Chain(size_t b, size_t to) {
    const auto key = std::make_pair(b, to);
    auto memo = chain_.find(key);
    if (memo != chain_.end()) return memo->second;
    const std::vector<size_t> next = ForwardSuccessors(b);
    Cost3 best{kNone};
    const Insn& t = blocks_[b].terminator;
    const bool ends = t.op == kReturn || t.op == kReturnValue || t.op == kKill || t.op == kUnreachable;
    // Ending the shader completes a path only when the end is the target. A return met on the way
    // to a merge or continue block leaves best at kNone, which drops that path.
    if (ends && to == kEnd) best = Cost3{};
    for (size_t s : next) {
      const Cost3 c = From(s, to);
      // The whole Cost3 of the better branch is kept, so the breakdown belongs to one real path
      // and is not a mix of maxima. On a tie the first successor wins.
      if (c.Total() > best.Total()) best = c;
    }
    // A block that cannot reach the target is not costed, so it adds no bindings either.
    if (best.Total() > kNone / 2) {
      Cost3 own = BlockCost(b);
      own += best;
      best = own;
    }
    chain_[key] = best;
    return best;
  }

  const std::vector<uint32_t>& words_;
  const uint8_t* constants_;
  size_t constant_bytes_;
  std::vector<double> tile_;
  uint32_t glsl_ = 0;
  std::map<uint32_t, Type> types_;
  std::unordered_map<uint32_t, Value> values_;
  // binding_ starts with the decorated variables and is extended to pointers derived from them.
  // stride_ is keyed by array type, the others by the id of a pointer, variable or result.
  std::unordered_map<uint32_t, uint32_t> binding_, stride_, variables_, roots_, variable_types_, result_types_;
  std::unordered_map<uint32_t, uint32_t> pc_offset_, image_of_;
  // Byte offset of a struct member, keyed by the struct's type id and the member index.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> offset_;
  std::vector<Block> blocks_;
  std::unordered_map<uint32_t, size_t> index_;
  std::vector<int> rpo_;
  std::vector<bool> executable_;
  std::vector<std::vector<bool>> edge_;
  // Both caches rest on the values and block order that Propagate has settled; filling them
  // earlier would freeze wrong costs.
  std::map<size_t, Cost3> block_cost_;
  std::map<std::pair<size_t, size_t>, Cost3> chain_;
  std::set<uint32_t> reads_, writes_;
  std::set<uint32_t> literals_;                                    // module constants
  std::unordered_map<uint32_t, std::vector<uint32_t>> composites_;  // OpCompositeConstruct operands
};

}  // namespace

// A list of one value applies to every loop, as LoopIterations repeats the last entry.
SpirvCost AnalyseSpirv(const std::vector<uint32_t>& words, const void* constants, size_t constant_bytes,
                       double tile_iterations, std::string* error) {
  return AnalyseSpirv(words, constants, constant_bytes, std::vector<double>{tile_iterations}, error);
}

SpirvCost AnalyseSpirv(const std::vector<uint32_t>& words, const void* constants, size_t constant_bytes,
                       const std::vector<double>& tile_iterations, std::string* error) {
  SpirvCost cost;
  Analyser a(words, static_cast<const uint8_t*>(constants), constant_bytes, tile_iterations);
  // On failure the caller gets a default SpirvCost, and the reason only through error, if one was
  // passed.
  if (!a.Run(&cost, error)) return SpirvCost{};
  return cost;
}

// A file that cannot be opened gives an empty vector, which AnalyseSpirv then rejects as not being
// a module. Trailing bytes that do not fill a word are dropped: 10 bytes give 2 words.
std::vector<uint32_t> ReadSpirvFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

}  // namespace qvn::gputest
