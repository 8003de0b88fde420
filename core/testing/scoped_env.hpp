#pragma once
// Test helpers for process-wide state: an environment variable set for one scope, and whether
// the installer's lock is free.
#include <optional>
#include <string>

namespace loam_core::testing {

// Sets (or, with nullptr, unsets) an environment variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether another thread could take the installer lock right now.
bool installer_lock_free();

}  // namespace loam_core::testing
