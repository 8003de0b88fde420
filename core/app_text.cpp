/*
 * Writes an application straight into the caller's JsonText as one object, keeping nothing between
 * calls. has_utf8_paths is the question to ask first, because write_json hands the paths over
 * without checking them and has no way to report a bad one.
 */
#include "core/app_text.hpp"

#include <variant>

#include "core/util/text.hpp"

namespace loam_core::app {

using util::JsonText;

// The main path and the other copies are both tested because write_json emits both as strings; one
// bad copy is enough to refuse the whole application.
bool has_utf8_paths(const InstalledApp& app) {
  if (!util::is_utf8(app.path.native())) return false;
  for (const auto& copy : app.other_copies) {
    if (!util::is_utf8(copy.native())) return false;
  }
  return true;
}

void write_json(JsonText& j, const InstalledApp& app) {
  // Call order is output order, so a key added, renamed or moved here has to change in
  // to_json(app) too, or the bytes differ.
  j.begin_object();
  j.key("path");
  j.string(app.path.native());
  j.key("fileName");
  j.string(app.file_name);
  j.key("name");
  j.string(app.name);
  j.key("bundleId");
  j.string(app.bundle_id);
  j.key("version");
  j.string(app.version);
  j.key("build");
  j.string_or_null(app.build);
  j.key("sparkleFeed");
  j.string_or_null(app.sparkle_feed);
  j.key("electronFeed");
  // Three shapes: null without a feed, owner and repo for GitHub, a url otherwise. A further feed
  // type would need its own branch, since std::get throws for anything but GenericFeed.
  if (!app.electron_feed) {
    j.null();
  } else if (const auto* gh = std::get_if<GithubFeed>(&*app.electron_feed)) {
    j.begin_object();
    j.key("provider");
    j.string("github");
    j.key("owner");
    j.string(gh->owner);
    j.key("repo");
    j.string(gh->repo);
    j.end_object();
  } else {
    j.begin_object();
    j.key("provider");
    j.string("generic");
    j.key("url");
    j.string(std::get<GenericFeed>(*app.electron_feed).url);
    j.end_object();
  }
  j.key("fromAppStore");
  j.boolean(app.from_app_store);
  j.key("minimumOs");
  j.string_or_null(app.minimum_os);
  j.key("iconFile");
  j.string_or_null(app.icon_file);
  j.key("executable");
  j.string_or_null(app.executable);
  j.key("archs");
  j.begin_array();
  for (const auto a : app.archs) j.string(arch::name(a));
  j.end_array();
  j.key("sparkleKey");
  j.string_or_null(app.sparkle_key);
  j.key("setapp");
  j.boolean(app.setapp);
  j.key("otherCopies");
  j.begin_array();
  for (const auto& copy : app.other_copies) j.string(copy.native());
  j.end_array();
  j.end_object();
}

}  // namespace loam_core::app
