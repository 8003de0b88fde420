#pragma once
// One line of a benchmark's outcome beside its goal, printed after the table so a run shows
// whether the goal is met:
//   goal: snapshot, 500 reports changed: 1.41 ms (goal < 2 ms): met
#include <cstdio>
#include <string>

namespace loam_bench {

enum class Goal { below, at_most, at_least };

inline void print_goal(const std::string& what, double value, const std::string& unit, Goal goal, double target) {
  const bool met = goal == Goal::below ? value < target : goal == Goal::at_most ? value <= target : value >= target;
  const char* relation = goal == Goal::below ? "<" : goal == Goal::at_most ? "<=" : ">=";
  std::printf("goal: %s: %.4g%s (goal %s %.4g%s): %s\n", what.c_str(), value, unit.c_str(), relation, target,
              unit.c_str(), met ? "met" : "NOT met");
  std::fflush(stdout);
}

}  // namespace loam_bench
