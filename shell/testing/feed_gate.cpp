/*
 * Parks requests for one address inside the fake web's hook until the gate opens.
 */
#include "shell/testing/feed_gate.hpp"

#include <utility>

namespace loam_lib::testing {

FeedGate::FeedGate(loam_core::testing::FakeFetch& web, std::string url, Holds holds) : web_(web) {
  web_.set_hook([this, url = std::move(url), holds](const std::string& asked) {
    if (asked != url) return;
    // give() is false from the second request on, so Holds::first lets those through.
    if (!reached_.give() && holds == Holds::first) return;
    open_.wait();
  });
}

FeedGate::~FeedGate() {
  // Opening comes first so that a request still held can leave the hook.
  open();
  web_.set_hook({});
}

void FeedGate::wait_reached() { reached_.wait(); }

void FeedGate::open() { (void)open_.give(); }

}  // namespace loam_lib::testing
