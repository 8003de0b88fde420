#pragma once
// A thread-safe recorder of the phases an update run sends, for tests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/update/job.hpp"

namespace loam_core::testing {

// "done: 2.0", "failed: {message}", "handoff: {message}", "waiting: {message}", else the name.
std::string describe(const update::Phase& phase);

// Every phase a run sends, from whichever thread sends it, in the order received.
class PhaseRecorder {
 public:
  update::Progress sink();
  void clear();
  std::size_t size() const;
  std::vector<update::Phase> of(std::string_view id) const;
  std::vector<std::string> names(std::string_view id) const;
  // The job's final phase; the test fails unless the job has exactly one and it came last.
  update::Phase final_of(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, update::Phase>> events_;
};

}  // namespace loam_core::testing
