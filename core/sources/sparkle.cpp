/*
 * Reads an appcast feed into items, picks the newest one a filter admits, and describes it as an
 * offer for an installed application. parse makes one expat pass in which callbacks fill raw items
 * held by a Reader, and converts them only once the whole text has proved well formed, so a broken
 * feed gives an error and no items. newest then returns a pointer into the caller's vector, and
 * finding turns that item into a Finding.
 */
#include "core/sources/sparkle.hpp"

#include <expat.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <compare>
#include <memory>

#include "core/notes.hpp"
#include "core/util/text.hpp"
#include "core/version.hpp"

namespace loam_core::sources::sparkle {
namespace {

// Expanded names come as "URI\nlocal"; a line feed can be in neither a local name nor a prefix.
constexpr XML_Char kNamespaceSeparator = '\n';

// The item's fields read from its first direct child element of each name.
enum Child : std::size_t {
  // These values index both kChildNames and the arrays of RawItem, so a new field goes before
  // kChildCount and at the same position in the name table.
  kVersion,
  kShortVersion,
  kTitle,
  kMinimumSystemVersion,
  kChannel,
  kDescription,
  kReleaseNotesLink,
  kPubDate,
  kChildCount
};
// Compared with the name after its namespace is removed, so an element matches whatever its
// prefix; upper and lower case are distinct.
constexpr std::array<std::string_view, kChildCount> kChildNames{
    "version", "shortVersionString", "title", "minimumSystemVersion",
    "channel", "description",        "releaseNotesLink", "pubDate"};

// The fields read from the attributes of the item's first direct child enclosure.
enum Attribute : std::size_t { kEncVersion, kEncShortVersion, kEncUrl, kEncOs, kEncSignature, kAttributeCount };
constexpr std::array<std::string_view, kAttributeCount> kAttributeNames{
    "version", "shortVersionString", "url", "os", "edSignature"};

// child_seen is kept apart from children because a blank first element leaves no value but still
// blocks later ones: an empty title followed by a title "B" gives an item without a title.
struct RawItem {
  std::array<std::optional<std::string>, kChildCount> children;
  std::array<bool, kChildCount> child_seen{};  // the first element of that name was met
  bool has_enclosure = false;
  std::array<std::optional<std::string>, kAttributeCount> attributes;
};

// "URI\nversion" gives "version", and a name without a namespace is returned whole. The view
// points into the parser's string, so it must not outlive the callback.
std::string_view local_name(const XML_Char* name) {
  const std::string_view full(name);
  const std::size_t cut = full.rfind(kNamespaceSeparator);
  return cut == std::string_view::npos ? full : full.substr(cut + 1);
}

// A trimmed value, absent when nothing is left.
std::optional<std::string> field_text(std::string_view raw) {
  const std::string_view text = util::trim(raw);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Streams the document once, reading each item's direct children as they pass.
struct Reader {
  XML_Parser parser = nullptr;
  // Items are referred to by index, since adding one may move the others in memory.
  std::vector<RawItem> items;
  std::vector<std::size_t> open;  // per open element: the index of the item it is, or kNone
  static constexpr std::size_t kNone = SIZE_MAX;

  // The child element whose first node is being read: text until any other node arrives.
  bool capturing = false;
  std::size_t capture_item = 0;
  std::size_t capture_field = 0;
  std::string capture_text;

  // Lets parse report the refusal itself in place of expat's general message about an aborted
  // parse.
  bool doctype = false;

  // Stores the trimmed text gathered so far and does nothing when no capture is running, so each
  // handler can call it freely. "A<b>B</b>C" inside a title therefore gives "A".
  void finish_capture() {
    if (!capturing) return;
    capturing = false;
    items[capture_item].children[capture_field] = field_text(capture_text);
  }

  // The attributes arrive as alternating names and values, ended by a null. Of two attributes with
  // the same local name the first counts, even when it is blank, which is why tried is needed
  // besides the value.
  void read_enclosure(RawItem& item, const XML_Char** atts) {
    item.has_enclosure = true;
    std::array<bool, kAttributeCount> tried{};
    for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
      const std::string_view local = local_name(atts[i]);
      for (std::size_t f = 0; f < kAttributeCount; ++f) {
        if (!tried[f] && local == kAttributeNames[f]) {
          tried[f] = true;
          item.attributes[f] = field_text(atts[i + 1]);
        }
      }
    }
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    // Has to run before a new capture begins, because both use the same buffer and target fields.
    finish_capture();
    const std::string_view local = local_name(name);
    // Fields are read only when the directly enclosing element is an item; deeper elements have
    // kNone on top of the stack.
    if (!open.empty() && open.back() != kNone) {
      const std::size_t parent = open.back();
      RawItem& item = items[parent];
      if (local == "enclosure" && !item.has_enclosure) read_enclosure(item, atts);
      for (std::size_t f = 0; f < kChildCount; ++f) {
        if (local == kChildNames[f] && !item.child_seen[f]) {
          item.child_seen[f] = true;
          capturing = true;
          capture_item = parent;
          capture_field = f;
          capture_text.clear();
        }
      }
    }
    // An item inside another item gets its own entry. The reference taken above is out of scope by
    // now, which matters because adding an item may reallocate the vector.
    if (local == "item") {
      items.emplace_back();
      open.push_back(items.size() - 1);
    } else {
      open.push_back(kNone);
    }
  }

  // Each start pushes one entry, so one is popped here and the top is again the enclosing element.
  void end() {
    finish_capture();
    open.pop_back();
  }

  static Reader& of(void* data) { return *static_cast<Reader*>(data); }
  static void on_start(void* data, const XML_Char* name, const XML_Char** atts) { of(data).start(name, atts); }
  static void on_end(void* data, const XML_Char*) { of(data).end(); }
  // Character data and CDATA sections arrive here alike, references already decoded, so text
  // next to a CDATA section joins it.
  static void on_text(void* data, const XML_Char* s, int len) {
    Reader& r = of(data);
    // The parser may deliver one text in several calls, so the parts are appended.
    if (r.capturing) r.capture_text.append(s, static_cast<std::size_t>(len));
  }
  static void on_other_node(void* data, const XML_Char*) { of(data).finish_capture(); }
  static void on_instruction(void* data, const XML_Char*, const XML_Char*) { of(data).finish_capture(); }
  // A document type declaration could declare entities; refuse the feed before its subset.
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Reader& r = of(data);
    r.doctype = true;
    // XML_FALSE makes the stop final, so XML_Parse returns an error and the loop in parse ends.
    XML_StopParser(r.parser, XML_FALSE);
  }
};

AppcastItem to_item(RawItem raw) {
  auto& c = raw.children;
  auto& a = raw.attributes;
  AppcastItem item;
  // The item's own element wins over the enclosure's attribute, for the build version here and the
  // display version below.
  item.version = c[kVersion] ? std::move(c[kVersion]) : std::move(a[kEncVersion]);
  item.short_version_string = c[kShortVersion] ? std::move(c[kShortVersion]) : std::move(a[kEncShortVersion]);
  item.title = std::move(c[kTitle]);
  item.minimum_system_version = std::move(c[kMinimumSystemVersion]);
  item.channel = std::move(c[kChannel]);
  item.description = std::move(c[kDescription]);
  item.release_notes_link = std::move(c[kReleaseNotesLink]);
  item.url = std::move(a[kEncUrl]);
  item.pub_date = std::move(c[kPubDate]);
  item.os = std::move(a[kEncOs]);
  item.ed_signature = std::move(a[kEncSignature]);
  return item;
}

bool is_macos(std::string_view os) {
  constexpr std::string_view kMacos = "macos";
  if (os.size() != kMacos.size()) return false;
  for (std::size_t i = 0; i < os.size(); ++i) {
    const char c = os[i] >= 'A' && os[i] <= 'Z' ? static_cast<char>(os[i] - 'A' + 'a') : os[i];
    if (c != kMacos[i]) return false;
  }
  return true;
}

bool acceptable(const AppcastItem& item, const Filter& filter) {
  // Must stay the first check: the pin check below and ordering_key dereference one version when
  // the other is absent.
  if (!item.version && !item.short_version_string) return false;
  // Whatever its name, a channel marks an item as one for beta users.
  if (item.channel && !filter.beta) return false;
  if (item.os && !is_macos(*item.os)) return false;
  // An item that needs 14.0 is dropped on 13.6 and kept on 14.0. When either side is unknown the
  // check is passed over.
  if (filter.macos && item.minimum_system_version &&
      version::compare(*item.minimum_system_version, *filter.macos) == std::strong_ordering::greater) {
    return false;
  }
  if (filter.pin) {
    // With a pin of 2, version 3.1 is dropped and 2.9 kept; a version without a readable major
    // number is kept.
    const auto major = version::major(item.short_version_string ? *item.short_version_string : *item.version);
    if (major && *major > *filter.pin) return false;
  }
  return true;
}

// Items are ordered by build version first, display version when there is none.
const std::string& ordering_key(const AppcastItem& item) {
  return item.version ? *item.version : *item.short_version_string;
}

}  // namespace

Result<std::vector<AppcastItem>> parse(std::string_view xml) {
  // The deleter frees the parser on each return path, including the error ones.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator), &XML_ParserFree);
  if (!parser) return fail("appcast is not valid XML: out of memory");
  Reader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &Reader::on_start, &Reader::on_end);
  XML_SetCharacterDataHandler(parser.get(), &Reader::on_text);
  XML_SetCommentHandler(parser.get(), &Reader::on_other_node);
  XML_SetProcessingInstructionHandler(parser.get(), &Reader::on_instruction);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Reader::on_doctype);

  // Fed in pieces, since the reader takes an int length.
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  XML_Status status = XML_STATUS_OK;
  // The body runs at least once, so empty input still reaches the parser as a final piece and is
  // refused as having no element. A text of 40 MiB goes in as 16, 16 and 8 MiB, with only the last
  // marked final.
  do {
    const std::size_t n = std::min(xml.size(), kPiece);
    const bool last = n == xml.size();
    status = XML_Parse(parser.get(), xml.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    xml.remove_prefix(n);
  } while (status == XML_STATUS_OK && !xml.empty());

  if (status != XML_STATUS_OK) {
    const std::string what = reader.doctype ? "document type declarations are not allowed"
                                            : XML_ErrorString(XML_GetErrorCode(parser.get()));
    // expat counts columns from 0 and lines from 1, so only the column is raised by one.
    return fail("appcast is not valid XML: " + what + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1));
  }

  std::vector<AppcastItem> items;
  items.reserve(reader.items.size());
  for (RawItem& raw : reader.items) items.push_back(to_item(std::move(raw)));
  return items;
}

// The result is null when no item is acceptable, and is valid only while the vector is unchanged.
const AppcastItem* newest(const std::vector<AppcastItem>& items, const Filter& filter) {
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : items) {
    if (!acceptable(item, filter)) continue;
    // Among equal keys the later item wins.
    if (best && version::compare(ordering_key(*best), ordering_key(item)) == std::strong_ordering::greater) continue;
    best = &item;
  }
  return best;
}

std::optional<Finding> finding(const app::InstalledApp& app, const AppcastItem& item) {
  if (!item.version && !item.short_version_string) return std::nullopt;
  Finding f;
  f.source = Source::sparkle;
  f.version = item.short_version_string ? *item.short_version_string : *item.version;
  f.build = item.version;
  // Builds are compared when both sides have one: 200 over 199 is an update even if the display
  // versions are equal. Otherwise the offered version is compared, without a build.
  if (item.version && app.build) {
    f.is_update = version::is_newer(*item.version, *app.build);
  } else {
    f.is_update = version::is_update(f.version, std::nullopt, app.version, app.build);
  }
  if (item.description) {
    std::string notes = notes::to_text(*item.description);
    // A description that leaves no text after conversion counts as no notes.
    if (!notes.empty()) f.release_notes = std::move(notes);
  }
  f.release_notes_url = item.release_notes_link;
  f.download_url = item.url;
  f.minimum_os = item.minimum_system_version;
  f.date = item.pub_date;
  f.signature = item.ed_signature;
  return f;
}

}  // namespace loam_core::sources::sparkle
