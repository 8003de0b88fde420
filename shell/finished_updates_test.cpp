#include "shell/finished_updates.hpp"

#include <gtest/gtest.h>

namespace loam_lib {
namespace {

TEST(FinishedUpdates, OnlyUpdatesFinishedAfterTheMarkCount) {
  FinishedUpdates finished;
  finished.record("/A.app", {"2.0", std::nullopt});
  const auto mark = finished.mark();
  EXPECT_EQ(finished.since("/A.app", mark), nullptr);
  EXPECT_NE(finished.since("/A.app", 0), nullptr);

  finished.record("/B.app", {"3.0", "30"});
  ASSERT_NE(finished.since("/B.app", mark), nullptr);
  EXPECT_EQ(*finished.since("/B.app", mark), (InstalledNow{"3.0", "30"}));
  EXPECT_EQ(finished.since("/C.app", 0), nullptr);

  // Updated again: the newer one counts.
  finished.record("/A.app", {"2.1", std::nullopt});
  ASSERT_NE(finished.since("/A.app", mark), nullptr);
  EXPECT_EQ(finished.since("/A.app", mark)->version, "2.1");

  // Rolled back: nothing counts for it any more, the others stay.
  finished.forget("/A.app");
  finished.forget("/C.app");
  EXPECT_EQ(finished.since("/A.app", 0), nullptr);
  EXPECT_NE(finished.since("/B.app", mark), nullptr);
}

}  // namespace
}  // namespace loam_lib
