// The compact JSON text of a report, written directly: the same bytes as dumping to_json(report),
// without building the document first (a snapshot writes hundreds of them at a time).
#include <variant>

#include "core/app_text.hpp"
#include "core/check/report.hpp"
#include "core/util/json_text.hpp"
#include "core/util/overload.hpp"
#include "core/util/text.hpp"

namespace loam_core::check {
namespace {

using util::JsonText;
using util::Overload;

// Keys are written in the order of the calls, so they have to stay in step with sources::to_json.
// The optional fields keep absent and empty apart: no build gives null, an empty build gives "".
void write(JsonText& j, const Finding& f) {
  j.begin_object();
  j.key("source");
  j.string(sources::name(f.source));
  j.key("version");
  j.string(f.version);
  j.key("build");
  j.string_or_null(f.build);
  j.key("isUpdate");
  j.boolean(f.is_update);
  j.key("releaseNotes");
  j.string_or_null(f.release_notes);
  j.key("releaseNotesUrl");
  j.string_or_null(f.release_notes_url);
  j.key("downloadUrl");
  j.string_or_null(f.download_url);
  j.key("pageUrl");
  j.string_or_null(f.page_url);
  j.key("minimumOs");
  j.string_or_null(f.minimum_os);
  j.key("date");
  j.string_or_null(f.date);
  j.key("cask");
  j.string_or_null(f.cask);
  j.key("signature");
  j.string_or_null(f.signature);
  j.end_object();
}

// Writes a vendor path without checking it, since nothing can be refused once output has begun.
// to_json_text checks the path before it calls this.
void write(JsonText& j, const Install& install) {
  j.begin_object();
  j.key("kind");
  j.string(kind(install));
  std::visit(Overload{
                 [&](const install::Homebrew& v) { j.key("cask"); j.string(v.cask); },
                 [&](const install::AppStore& v) { j.key("url"); j.string(v.url); },
                 [&](const install::Download& v) { j.key("url"); j.string(v.url); },
                 [&](const install::Website& v) { j.key("url"); j.string(v.url); },
                 [&](const install::Vendor& v) {
                   j.key("name");
                   j.string(v.name);
                   j.key("path");
                   j.string(v.path);
                 },
                 [](const install::OpenApp&) {},
                 [](const install::None&) {},
             },
             install);
  j.end_object();
}

// The parameter has the same name as the namespace notice. A name in front of :: is looked up
// among namespaces and types only, so notice::Vendor still means the type.
void write(JsonText& j, const Notice& notice) {
  j.begin_object();
  j.key("kind");
  j.string(kind(notice));
  std::visit(Overload{
                 [&](const notice::NeedsMacOs& v) { j.key("version"); j.string(v.version); },
                 [&](const notice::Vendor& v) { j.key("name"); j.string(v.name); },
                 [](const notice::Setapp&) {},
             },
             notice);
  j.end_object();
}

void write(JsonText& j, const Hold& hold) {
  j.begin_object();
  j.key("kind");
  j.string(kind(hold));
  // The skipped version is written as a string, the snooze time and the pinned major version as
  // bare numbers, as in the document form.
  std::visit(Overload{
                 [&](const hold::Skipped& v) { j.key("version"); j.string(v.version); },
                 [&](const hold::Snoozed& v) { j.key("until"); j.number(v.until); },
                 [&](const hold::Pinned& v) { j.key("major"); j.number(v.major); },
             },
             hold);
  j.end_object();
}

// Picks the write overload by the type held. Those overloads must stay declared above this
// template: they sit in an unnamed namespace, where a lookup by argument type at the point of use
// would not find them.
template <class T>
void write_optional(JsonText& j, const std::optional<T>& value) {
  if (value) {
    write(j, *value);
  } else {
    j.null();
  }
}

}  // namespace

// Makes all its checks first and then writes the text in one pass, key by key. The order of the
// keys must match to_json(report), so a member added there has to be added here at the same place.
Result<std::string> to_json_text(const Report& report) {
  // The same refusals, in the same order, as to_json.
  if (!app::has_utf8_paths(report.app)) return fail(std::string(app::kInvalidPathText));
  // get_if gives null for the other alternatives, so only a vendor's path is examined.
  if (const auto* vendor = std::get_if<install::Vendor>(&report.install); vendor && !util::is_utf8(vendor->path)) {
    return fail(std::string(app::kInvalidPathText));
  }
  // Room for the fixed part and the notes, which are most of a long report.
  std::size_t size = 1536;
  // The best finding is written once by itself and again in the list, so its notes count twice.
  // One finding with 3000 bytes of notes, also the best, gives 1536 + 3000 + 512 + 3000 = 8048
  // bytes. This is only an estimate: the string still grows if escaping needs more.
  if (report.best && report.best->release_notes) size += report.best->release_notes->size();
  for (const auto& f : report.findings) size += 512 + (f.release_notes ? f.release_notes->size() : 0);
  std::string out;
  out.reserve(size);
  // Appends to out, which is complete only after the last end_object.
  JsonText j(out);
  j.begin_object();
  j.key("id");
  j.string(report.id);
  j.key("app");
  app::write_json(j, report.app);
  j.key("status");
  j.string(name(report.status));
  j.key("best");
  write_optional(j, report.best);
  j.key("findings");
  j.begin_array();
  for (const auto& f : report.findings) write(j, f);
  j.end_array();
  j.key("errors");
  j.begin_array();
  // Written in place with the same two keys as to_json(SourceError). A message may hold invalid
  // UTF-8, since only paths are refused.
  for (const auto& e : report.errors) {
    j.begin_object();
    j.key("source");
    j.string(sources::name(e.source));
    j.key("message");
    j.string(e.message);
    j.end_object();
  }
  j.end_array();
  j.key("install");
  write(j, report.install);
  j.key("homebrewCask");
  j.string_or_null(report.homebrew_cask);
  j.key("major");
  j.boolean(report.major);
  j.key("notice");
  write_optional(j, report.notice);
  j.key("hold");
  write_optional(j, report.hold);
  j.end_object();
  return out;
}

}  // namespace loam_core::check
