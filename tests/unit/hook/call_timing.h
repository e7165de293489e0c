// Interleaved timing of call variants, shared by the benchmarks (not tests: they print figures).
//
// Every variant is a batch of calls. All variants are first run a few times unmeasured (warm-up:
// caches, branch predictors, lazily bound imports, first-touch pages), then in rounds: each round
// runs every variant once, the order rotated from round to round, so that no variant always runs
// first or right after the same neighbour. Per variant the figures are the median and minimum
// nanoseconds per call over the rounds and, against a reference variant, the medians of the
// per-round difference and ratio: one slow round moves none of them.
#pragma once

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace qvnbench {

struct Variant {
  std::string name;
  void (*run)(void* context, int calls);  // makes `calls` calls of what is measured
  void* context;
};

struct Figure {
  double median_ns = 0;  // per call
  double min_ns = 0;
  double added_ns = 0;   // median over rounds of (this - reference)
  double ratio = 0;      // median over rounds of (this / reference)
};

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times the variants as described above; the figure of variant i is at index i. `reference` is
// the index the differences and ratios are taken against.
inline std::vector<Figure> MeasureInterleaved(const std::vector<Variant>& variants, size_t reference,
                                              int calls_per_batch, int rounds, int warmup_rounds = 3) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const size_t n = variants.size();
  for (int w = 0; w < warmup_rounds; ++w) {
    for (const Variant& v : variants) v.run(v.context, calls_per_batch);
  }
  std::vector<std::vector<double>> per_round(n);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (static_cast<size_t>(round) + k) % n;
      LARGE_INTEGER start, end;
      QueryPerformanceCounter(&start);
      variants[i].run(variants[i].context, calls_per_batch);
      QueryPerformanceCounter(&end);
      per_round[i].push_back(static_cast<double>(end.QuadPart - start.QuadPart) * 1e9 /
                             static_cast<double>(frequency.QuadPart) / calls_per_batch);
    }
  }
  std::vector<Figure> figures(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> added, ratio;
    for (int round = 0; round < rounds; ++round) {
      added.push_back(per_round[i][round] - per_round[reference][round]);
      ratio.push_back(per_round[i][round] / per_round[reference][round]);
    }
    figures[i].median_ns = Median(per_round[i]);
    figures[i].min_ns = *std::min_element(per_round[i].begin(), per_round[i].end());
    figures[i].added_ns = Median(added);
    figures[i].ratio = Median(ratio);
  }
  return figures;
}

inline std::string Fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// A function call that does nothing, the unit of call overhead.
__attribute__((noinline)) inline int EmptyCallee(int x) {
  asm volatile("");
  return x;
}
inline void RunEmptyCalls(void*, int calls) {
  int (*volatile callee)(int) = &EmptyCallee;
  int sink = 0;
  for (int i = 0; i < calls; ++i) sink += callee(i);
  asm volatile("" : : "r"(sink));
}
inline Variant EmptyCallVariant() { return Variant{"empty call", &RunEmptyCalls, nullptr}; }

// One line per figure: "<name>: median 3.17 ns, min 3.05 ns" and, for a figure other than the
// reference, "; added 0.77 ns, 1.32x <reference name>" and, when an empty-call figure is given,
// ", 0.64 empty-call equivalents" (what it adds, in calls of a function that does nothing).
// Times are printed in `unit`, of `unit_ns` nanoseconds each ("us", 1000 for microseconds).
inline std::string FigureLine(const std::string& name, const Figure& figure, const std::string* reference_name,
                              const Figure* empty_call, const char* unit = "ns", double unit_ns = 1) {
  const std::string u = std::string(" ") + unit;
  std::string line =
      name + ": median " + Fixed(figure.median_ns / unit_ns, 2) + u + ", min " + Fixed(figure.min_ns / unit_ns, 2) + u;
  if (reference_name != nullptr) {
    line += "; added " + Fixed(figure.added_ns / unit_ns, 2) + u + ", " + Fixed(figure.ratio, 2) + "x " + *reference_name;
    if (empty_call != nullptr && empty_call->median_ns > 0) {
      line += ", " + Fixed(figure.added_ns / empty_call->median_ns, 2) + " empty-call equivalents";
    }
  }
  return line + "\n";
}

}  // namespace qvnbench
