#include "shell/testing/feed_gate.hpp"

#include <utility>

namespace loam_lib::testing {

FeedGate::FeedGate(loam_core::testing::FakeFetch& web, std::string url, Holds holds) : web_(web) {
  web_.set_hook([this, url = std::move(url), holds](const std::string& asked) {
    if (asked != url) return;
    if (!reached_once_.exchange(true)) {
      reached_.set_value();
    } else if (holds == Holds::first) {
      return;
    }
    open_future_.wait();
  });
}

FeedGate::~FeedGate() {
  open();
  web_.set_hook({});
}

void FeedGate::wait_reached() { reached_future_.wait(); }

void FeedGate::open() {
  if (!opened_.exchange(true)) open_.set_value();
}

}  // namespace loam_lib::testing
