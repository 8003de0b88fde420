/*
 * Changes an environment variable for the length of a scope, and probes the installer lock from a
 * separate thread.
 */
#include "core/testing/scoped_env.hpp"

#include <cstdlib>
#include <future>

#include "core/update/installer_lock.hpp"

namespace loam_core::testing {

namespace {
void put(const std::string& name, const char* value) {
  if (value) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied, since getenv's pointer may not survive the setenv that follows.
  if (const char* old = std::getenv(name)) old_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, old_ ? old_->c_str() : nullptr); }

bool installer_lock_free() {
  // A fresh thread asks, so a lock held by the caller also counts as taken; get() waits for the
  // answer.
  return std::async(std::launch::async, [] {
           if (!update::installer_mutex().try_lock()) return false;
           update::installer_mutex().unlock();
           return true;
         }).get();
}

}  // namespace loam_core::testing
