#pragma once
// Holds the requests for one address of a scripted web until the test opens the gate, so a
// test can act while a check is in the middle of its work.
#include <cstdint>
#include <string>

#include "core/testing/fake_fetch.hpp"
#include "shell/testing/once_signal.hpp"

namespace loam_lib::testing {

class FeedGate {
 public:
  // Which requests wait: every one, or only the first (later ones, as of a re-check made
  // while the first waits, pass at once).
  enum class Holds : std::uint8_t { every, first };

  FeedGate(loam_core::testing::FakeFetch& web, std::string url, Holds holds = Holds::every);
  ~FeedGate();  // opens the gate and removes the hook
  FeedGate(const FeedGate&) = delete;
  FeedGate& operator=(const FeedGate&) = delete;

  // Waits until a request for the address has arrived (and is being held).
  void wait_reached();
  void open();

 private:
  loam_core::testing::FakeFetch& web_;
  OnceSignal reached_;
  OnceSignal open_;
};

}  // namespace loam_lib::testing
