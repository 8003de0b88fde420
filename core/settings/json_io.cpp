/*
 * Turns JSON text, or a value nlohmann has already parsed, into a tree of Value, reads typed
 * values and whole records out of that tree, and prints records. Text goes through a builder fed
 * by parser events instead of nlohmann's own document type, which keeps one value per key, because
 * read_record must see a repeated key to refuse it. Failures travel up as error texts in a Result,
 * and the first one ends the read; parse_file alone drops the text and gives none.
 */
#include "core/settings/json_io.hpp"

#include <nlohmann/json.hpp>

#include "core/util/json_file.hpp"
#include "core/util/text.hpp"

namespace loam_core::settings::json {
namespace {

using Kind = Value::Kind;

// A scalar or empty container of the given kind.
Value make(Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}

// Builds the tree from nlohmann's event stream, keeping every key of an object.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // As in the other events, true lets the parser go on and false stops it, which makes sax_parse
  // return false.
  bool null() override { return place(Value{}); }
  bool boolean(bool b) override {
    Value v = make(Kind::boolean);
    v.boolean = b;
    return place(std::move(v));
  }
  // nlohmann reports every integer written with a minus sign here, "-0" included.
  bool number_integer(number_integer_t n) override {
    Value v = make(Kind::negative);
    v.negative = n;
    return place(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v = make(Kind::number);
    v.number = n;
    return place(std::move(v));
  }
  // A whole number written with a fraction stays a fraction: 5.0 arrives here, so read_unsigned
  // refuses it where it takes 5.
  bool number_float(number_float_t f, const string_t&) override {
    Value v = make(Kind::fraction);
    v.fraction = f;
    return place(std::move(v));
  }
  // The parser passes its string as a mutable reference that a handler may move from, which saves
  // a copy.
  bool string(string_t& s) override {
    Value v = make(Kind::text);
    v.text = std::move(s);
    return place(std::move(v));
  }
  // JSON text has no binary values; the override is here because the base class declares the event
  // pure virtual.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::object); }
  // Appends the key with a null value that the next value event fills in through `put`. There is
  // no lookup for an equal key, and that is what keeps repeats as separate members.
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  // The finished container already sits inside its parent, so closing it only makes the parent the
  // place for the next value again.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Called when the text breaks the grammar. When another event returns false the parser stops
  // without coming here, so the message set in `open` is not overwritten.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    error_ = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto end = error_.find("] "); error_.starts_with("[json.exception") && end != std::string::npos) {
      error_.erase(0, end + 2);
    }
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The stack holds one entry per open container, so its size is the current depth: with 128 open,
  // the next one is refused before it is placed. The pointer pushed is to the value inside the
  // tree, so children are added there directly.
  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(&put(make(kind)));
    return true;
  }

  bool place(Value v) {
    put(std::move(v));
    return true;
  }

  // Puts a value where the parser is: the root, the next array item or the value of the key just
  // read. A container on the stack never moves while its children are added.
  Value& put(Value v) {
    // Values are added only to the innermost open container. If its vector grows, just its closed
    // children move, and no pointer on the stack refers to those; the vectors holding the open
    // containers stay untouched until the inner ones close.
    if (stack_.empty()) return root_ = std::move(v);
    Value& top = *stack_.back();
    if (top.kind == Kind::array) return top.items.emplace_back(std::move(v));
    return top.members.back().second = std::move(v);
  }

  Value root_;
  // The open containers from the root inward, as pointers into the tree under `root_`; empty
  // before the first value and again once the root has closed.
  std::vector<Value*> stack_;
  std::string error_;
};

// Copies a parsed value recursively; the first child that fails ends the copy. `depth` counts the
// containers around `j`, so 128 nested ones pass and the 129th fails, the same limit as in
// Builder::open. Repeated keys were settled when `j` was built, so read_record cannot report them
// for values that come this way.
template <class J>
Result<Value> convert(const J& j, std::size_t depth) {
  using T = nlohmann::detail::value_t;
  Value v;
  switch (j.type()) {
    case T::null:
      return v;
    case T::boolean:
      v.kind = Kind::boolean;
      v.boolean = j.template get<bool>();
      return v;
    // A value built in code from a signed integer has this type even when it is not below zero.
    // The sign decides the kind, so such a 5 becomes `number`; as `negative` it would be refused
    // by read_unsigned.
    case T::number_integer: {
      const auto n = j.template get<std::int64_t>();
      if (n < 0) {
        v.kind = Kind::negative;
        v.negative = n;
      } else {
        v.kind = Kind::number;
        v.number = static_cast<std::uint64_t>(n);
      }
      return v;
    }
    case T::number_unsigned:
      v.kind = Kind::number;
      v.number = j.template get<std::uint64_t>();
      return v;
    case T::number_float:
      v.kind = Kind::fraction;
      v.fraction = j.template get<double>();
      return v;
    case T::string:
      v.kind = Kind::text;
      v.text = j.template get_ref<const std::string&>();
      return v;
    case T::array:
    case T::object:
      if (depth >= kMaxDepth) return fail("recursion limit exceeded");
      if (j.is_array()) {
        v.kind = Kind::array;
        for (const auto& item : j) {
          auto converted = convert(item, depth + 1);
          if (!converted) return converted;
          v.items.push_back(std::move(*converted));
        }
      } else {
        v.kind = Kind::object;
        for (const auto& [key, item] : j.items()) {
          auto converted = convert(item, depth + 1);
          if (!converted) return converted;
          v.members.emplace_back(key, std::move(*converted));
        }
      }
      return v;
    // Binary and discarded values have no kind in the tree.
    default:
      return fail("invalid type: byte array, expected any valid JSON value");
  }
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// For example "invalid length 8, expected struct State with 7 elements".
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(record) + " with " +
         std::to_string(fields) + " elements";
}

// By default dump throws on invalid UTF-8. Values from from_nlohmann have not been checked for it,
// so bad bytes are replaced here and the error text can still be made.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One bad entry fails the whole map. insert_or_assign lets the later of two equal keys win: {"b":
// "2", "b": "3"} gives 3, where a plain insert would keep 2.
template <class T, class Read>
Result<std::map<std::string, T>> read_map(const Value& value, Read read) {
  if (value.kind != Kind::object) return fail(invalid_type(value, "a map"));
  std::map<std::string, T> map;
  for (const auto& [key, item] : value.members) {
    auto read_item = read(item);
    if (!read_item) return fail(std::move(read_item.error()));
    map.insert_or_assign(key, std::move(*read_item));
  }
  return map;
}

// One name gives "expected `a`", two give "expected `a` or `b`", and three give "expected one of
// `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  std::string text = names.size() <= 2 ? "expected " : "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " or " : ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  if (!util::is_utf8(text)) return fail("invalid UTF-8");
  // nlohmann skips a byte-order mark; JSON white space does not include it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  Builder builder;
  try {
    // sax_parse is strict by default, so anything but white space after the value is an error, as
    // with the comma in `{},`. The fixed text serves an event that stopped the parser without
    // setting a message.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(builder.root());
}

// A missing file and a malformed one both come back as none, so the caller cannot tell them apart.
std::optional<Value> parse_file(const std::filesystem::path& path) {
  auto text = util::read_for_load(path);
  if (!text) return std::nullopt;
  auto value = parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An indent of -1 puts everything on one line. Invalid UTF-8 in a text is written as the
// replacement character, since otherwise dump would throw in the middle of a save.
std::string dump(const nlohmann::ordered_json& record, Layout layout) {
  return record.dump(layout == Layout::pretty ? 2 : -1, ' ', false,
                     nlohmann::ordered_json::error_handler_t::replace);
}

// The plain type holds its keys sorted and the ordered one as inserted; the members of the tree
// follow whichever order they come in.
Result<Value> from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }
Result<Value> from_nlohmann(const nlohmann::ordered_json& value) { return convert(value, 0); }

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return std::string(value.boolean ? "boolean `true`" : "boolean `false`");
    case Kind::negative:
      return "integer `" + std::to_string(value.negative) + "`";
    case Kind::number:
      return "integer `" + std::to_string(value.number) + "`";
    case Kind::fraction:
      // nlohmann prints the short form and keeps the point, so 5.0 shows as 5.0, where
      // std::to_string would give 5.000000.
      return "floating point `" + nlohmann::json(value.fraction).dump() + "`";
    case Kind::text:
      return "string " + json_quoted(value.text);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only by a kind outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is not handled.
  return "value";
}

Result<bool> read_bool(const Value& value) {
  if (value.kind != Kind::boolean) return fail(invalid_type(value, "a boolean"));
  return value.boolean;
}

Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected) {
  if (value.kind == Kind::negative || (value.kind == Kind::number && value.number > max)) {
    return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
  }
  if (value.kind != Kind::number) return fail(invalid_type(value, expected));
  return value.number;
}

Result<std::string> read_text(const Value& value) {
  if (value.kind != Kind::text) return fail(invalid_type(value, "a string"));
  return value.text;
}

Result<std::optional<std::string>> read_optional_text(const Value& value) {
  if (value.kind == Kind::null) return std::optional<std::string>();
  return read_text(value);
}

Result<std::optional<std::uint64_t>> read_optional_u64(const Value& value) {
  if (value.kind == Kind::null) return std::optional<std::uint64_t>();
  return read_unsigned(value, UINT64_MAX, "u64");
}

Result<std::vector<std::string>> read_text_list(const Value& value) {
  if (value.kind != Kind::array) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> list;
  list.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto text = read_text(item);
    if (!text) return fail(std::move(text.error()));
    list.push_back(std::move(*text));
  }
  return list;
}

Result<std::map<std::string, std::string>> read_text_map(const Value& value) {
  return read_map<std::string>(value, read_text);
}

Result<std::map<std::string, std::uint64_t>> read_u64_map(const Value& value) {
  return read_map<std::uint64_t>(value, [](const Value& item) {
    return read_unsigned(item, UINT64_MAX, "u64");
  });
}

Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (value.kind == Kind::text) {
    name = &value.text;
  } else if (value.kind == Kind::object) {
    // Repeated keys count separately, so {"a": null, "a": null} has two members and is refused.
    if (value.members.size() != 1) {
      return fail("invalid value: map, expected map with a single key");
    }
    const auto& [key, inner] = value.members.front();
    if (inner.kind != Kind::null) return fail(invalid_type(inner, "unit variant"));
    name = &key;
  } else {
    return fail(invalid_type(value, "variant identifier"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return fail("unknown variant `" + *name + "`, " + one_of(names));
}

// The field readers store into the caller's record as they run, so after an error the fields read
// earlier are already changed. The caller must then drop the record, as read_state does.
Result<void> read_record(const Value& value, std::string_view record, std::span<const Field> fields,
                         ArrayForm array_form) {
  if (value.kind == Kind::array) {
    if (value.items.size() > fields.size()) {
      return fail(invalid_length(value.items.size(), record, fields.size()));
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      if (auto read = fields[i].read(value.items[i]); !read) return read;
    }
    // Six values for seven fields leave the last one out. That passes if the field is optional and
    // the form may end early; otherwise the error gives the length as 6.
    for (std::size_t i = value.items.size(); i < fields.size(); ++i) {
      if (fields[i].required || array_form == ArrayForm::complete) {
        return fail(invalid_length(value.items.size(), record, fields.size()));
      }
    }
    return {};
  }
  if (value.kind != Kind::object) return fail(invalid_type(value, record));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, item] : value.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field runs through the loop without effect, so a record with
      // additional keys still loads.
      if (fields[i].key != key) continue;
      // Tested before the reader runs, so the second value is not stored; it is an error even when
      // both values are equal.
      if (seen[i]) return fail("duplicate field `" + key + "`");
      if (auto read = fields[i].read(item); !read) return read;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return {};
}

}  // namespace loam_core::settings::json
