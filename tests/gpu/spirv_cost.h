// Static cost of one compute program from its SPIR-V (inlined, with its fixed-count loops
// unrolled): the longest path one invocation can take, with the branches that depend only on the
// constant block decided for the configuration at hand (a driver skips the side of such a branch
// that no lane takes), and the bindings that path reads and writes.
//
// Slots, as a GPU issues them, per scalar component: arithmetic, compares, selects, min/max,
// conversions and integer ops one slot each (a clamp two, an integer division or remainder four);
// transcendental ones (exp2, log2, sqrt, inverse sqrt, reciprocal) four slots each, so that pow
// is log2, a multiply and exp2, exp and log one transcendental and a multiply, and a division a
// reciprocal and a multiply (by a constant of the module one multiply: the compiler folds the
// reciprocal; smoothstep between constant edges is its six arithmetic slots, no reciprocal); texture reads and writes and group-shared loads and stores one slot
// per instruction. Negation, absolute value, bit casts and the moves between vectors and scalars
// are free (source modifiers and register naming). Every loop that is left after unrolling is a
// group-shared tile fill: its body counts `tile_iterations` times per output pixel (the tile's
// texels over the group's pixels).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qvn::gputest {

struct SpirvCost {
  double arithmetic = 0;      // slots of arithmetic instructions
  double transcendental = 0;  // transcendental instructions (four slots each)
  double memory = 0;          // slots of texture and group-shared loads and stores
  double tile_loops = 0;      // group-shared tile loop iterations per output pixel on the path
  std::set<uint32_t> read_bindings;     // descriptor bindings the executable paths read
  std::set<uint32_t> written_bindings;  // and write
  double Slots() const { return arithmetic + 4.0 * transcendental + memory; }
};

// `words`: the module; `constants`: the push-constant block of the configuration;
// `tile_iterations`: iterations of each remaining loop per output pixel. `error` gets a reason
// when the module cannot be read.
SpirvCost AnalyseSpirv(const std::vector<uint32_t>& words, const void* constants, size_t constant_bytes,
                       double tile_iterations, std::string* error);
// The same with the iterations of each remaining loop given by its place among the module's
// loops (in block order: the order of the source once inlined); loops beyond the list take its
// last value. `tile_loops` is then the sum over the loops on the path.
SpirvCost AnalyseSpirv(const std::vector<uint32_t>& words, const void* constants, size_t constant_bytes,
                       const std::vector<double>& tile_iterations, std::string* error);

std::vector<uint32_t> ReadSpirvFile(const std::string& path);

}  // namespace qvn::gputest
