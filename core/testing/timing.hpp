#pragma once
// Small timing helpers for the benchmarks: the wall time of one piece of work, and the median of
// the rounds, so one slow round does not move the result.
#include <algorithm>
#include <chrono>
#include <vector>

namespace loam_core::testing {

template <class F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace loam_core::testing
