#pragma once
// The updates that runs have installed, kept with the reports so that checks that began before
// an update finished can tell that their view of the application is out of date.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace loam_lib {

// What an update left installed.
struct InstalledNow {
  std::string version;
  std::optional<std::string> build;

  bool operator==(const InstalledNow&) const = default;
};

// The applications that update runs have installed, numbered in the order they finished, so
// that a check that began before an update finished does not bring back its old offer. Kept
// with the reports, under their lock.
class FinishedUpdates {
 public:
  // The number of the last recorded update; a check takes it before it scans.
  std::uint64_t mark() const { return serial_; }
  void record(std::string id, InstalledNow now);
  // Drops the record of the report id: a roll-back has put back what the update replaced.
  void forget(std::string_view id);
  // What an update finished after `mark` left installed for the report id; none otherwise.
  const InstalledNow* since(std::string_view id, std::uint64_t mark) const;

 private:
  struct Finished {
    std::uint64_t serial;
    InstalledNow now;
  };
  std::uint64_t serial_ = 0;
  std::map<std::string, Finished, std::less<>> finished_;
};

}  // namespace loam_lib
