/*
 * Turns the outcome of checking one application into an ordered JSON document. The report overload
 * first builds the application and install parts, the two that can be refused, then the findings
 * and errors, and last joins them under fixed keys. A variant becomes an object that opens with a
 * "kind" taken from the variant's index, followed by the fields of the alternative it holds.
 * dump_compact turns such a document into text.
 */
#include "core/check/report.hpp"

#include <nlohmann/json.hpp>

#include "core/util/overload.hpp"
#include "core/util/text.hpp"

namespace loam_core::check {
namespace {

using util::Overload;
using nlohmann::ordered_json;

// ordered_json keeps keys in the order they were inserted, so setting the kind before the caller
// adds its fields puts it first.
ordered_json tagged(std::string_view kind) {
  ordered_json j = ordered_json::object();
  j["kind"] = kind;
  return j;
}

}  // namespace

std::string_view name(Status status) {
  switch (status) {
    case Status::updateAvailable: return "updateAvailable";
    case Status::upToDate: return "upToDate";
    case Status::unsupported: return "unsupported";
    case Status::failed: return "failed";
  }
  // Reached only by a value cast from outside the four enumerators.
  return "unsupported";
}

std::string_view kind(const Install& install) {
  // Indexed by position, so the order must follow the alternatives of Install: a Vendor has index
  // 5 and reads as "vendor". Moving or adding an alternative needs the same change here.
  static constexpr std::string_view kKinds[] = {"homebrew", "appStore", "download", "openApp",
                                                "website",  "vendor",   "none"};
  return kKinds[install.index()];
}

std::string_view kind(const Notice& notice) {
  static constexpr std::string_view kKinds[] = {"needsMacOs", "vendor", "setapp"};
  return kKinds[notice.index()];
}

std::string_view kind(const Hold& hold) {
  static constexpr std::string_view kKinds[] = {"skipped", "snoozed", "pinned"};
  return kKinds[hold.index()];
}

ordered_json to_json(Status status) { return name(status); }

ordered_json to_json(const SourceError& error) {
  ordered_json j = ordered_json::object();
  j["source"] = sources::name(error.source);
  j["message"] = error.message;
  return j;
}

Result<ordered_json> to_json(const Install& install) {
  ordered_json j = tagged(kind(install));
  // The lambdas return nothing, so a refusal leaves the visit through this flag and becomes an
  // error after it.
  bool path_ok = true;
  std::visit(Overload{
                 [&](const install::Homebrew& v) { j["cask"] = v.cask; },
                 [&](const install::AppStore& v) { j["url"] = v.url; },
                 [&](const install::Download& v) { j["url"] = v.url; },
                 [&](const install::Website& v) { j["url"] = v.url; },
                 [&](const install::Vendor& v) {
                   j["name"] = v.name;
                   j["path"] = v.path;
                   // Dumping would replace the invalid bytes, and a path changed that way no
                   // longer names the same file, so it is refused instead.
                   path_ok = util::is_utf8(v.path);
                 },
                 [](const install::OpenApp&) {},
                 [](const install::None&) {},
             },
             install);
  if (!path_ok) return fail(std::string(app::kInvalidPathText));
  return j;
}

ordered_json to_json(const Notice& notice) {
  ordered_json j = tagged(kind(notice));
  std::visit(Overload{
                 [&](const notice::NeedsMacOs& v) { j["version"] = v.version; },
                 [&](const notice::Vendor& v) { j["name"] = v.name; },
                 [](const notice::Setapp&) {},
             },
             notice);
  return j;
}

ordered_json to_json(const Hold& hold) {
  ordered_json j = tagged(kind(hold));
  std::visit(Overload{
                 [&](const hold::Skipped& v) { j["version"] = v.version; },
                 [&](const hold::Snoozed& v) { j["until"] = v.until; },
                 [&](const hold::Pinned& v) { j["major"] = v.major; },
             },
             hold);
  return j;
}

Result<ordered_json> to_json(const Report& report) {
  auto app = app::to_json(report.app);
  // The application is tried first, so its error is the one returned when the vendor path is bad
  // too.
  if (!app) return fail(app.error());
  auto install = to_json(report.install);
  if (!install) return fail(install.error());
  ordered_json findings = ordered_json::array();
  for (const auto& f : report.findings) findings.push_back(sources::to_json(f));
  ordered_json errors = ordered_json::array();
  for (const auto& e : report.errors) errors.push_back(to_json(e));

  ordered_json j = ordered_json::object();
  j["id"] = report.id;
  j["app"] = std::move(*app);
  j["status"] = to_json(report.status);
  // Both arms need one type, hence the explicit null document. The key is present either way.
  j["best"] = report.best ? sources::to_json(*report.best) : ordered_json(nullptr);
  j["findings"] = std::move(findings);
  j["errors"] = std::move(errors);
  j["install"] = std::move(*install);
  j["homebrewCask"] = report.homebrew_cask ? ordered_json(*report.homebrew_cask) : ordered_json(nullptr);
  j["major"] = report.major;
  j["notice"] = report.notice ? to_json(*report.notice) : ordered_json(nullptr);
  j["hold"] = report.hold ? to_json(*report.hold) : ordered_json(nullptr);
  return j;
}

std::string dump_compact(const ordered_json& json) {
  // An indent of -1 keeps everything on one line, and false leaves non-ASCII text unescaped. With
  // the replace handler a stray byte 0xFF comes out as U+FFFD, where the default handler would
  // throw.
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace loam_core::check
