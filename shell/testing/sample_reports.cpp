/*
 * Builds one check report in memory, without touching disk or network, and lets the offered
 * version decide between up to date and updatable.
 */
#include "shell/testing/sample_reports.hpp"

#include <cctype>

namespace loam_lib::testing {

namespace check = loam_core::check;

check::Report sample_report(std::string_view name, std::string_view installed, std::string_view offered) {
  std::string id_part;
  for (const char c : name) {
    // Drops what is not a letter or digit, so "My App 2" gives "myapp2". The casts keep negative
    // char values out of the ctype calls.
    if (std::isalnum(static_cast<unsigned char>(c))) id_part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  check::Report report;
  report.app.path = "/Applications/" + std::string(name) + ".app";
  report.app.file_name = std::string(name);
  report.app.name = std::string(name);
  report.app.bundle_id = "com.example." + id_part;
  report.app.version = std::string(installed);
  report.id = report.app.id();
  if (offered.empty()) {
    report.status = check::Status::upToDate;
    return report;
  }
  check::Finding finding;
  finding.source = check::Source::sparkle;
  finding.version = std::string(offered);
  finding.is_update = true;
  finding.download_url = "https://example.com/" + id_part + ".zip";
  report.status = check::Status::updateAvailable;
  report.best = finding;
  report.findings = {finding};
  // The install route repeats the finding's address, which was set above, so the optional holds a
  // value here.
  report.install = check::install::Download{*finding.download_url};
  return report;
}

}  // namespace loam_lib::testing
