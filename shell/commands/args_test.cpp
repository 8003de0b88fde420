/*
 * Checks the argument reader against literal JSON payloads, comparing whole rejection texts so
 * that the key, the command and the reason are all fixed. The first test runs a table in which
 * each kind of read is a lambda and shown() flattens its result to one string. The second passes
 * record() the real readers of settings and reports.
 */
#include "shell/commands/args.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "shell/testing/payload.hpp"

namespace loam_lib {
namespace {

// What one read gave: the value written out, or the rejection text.
template <class T>
std::string shown(const Result<T>& read, std::function<std::string(const T&)> show) {
  // The "ok " prefix keeps a value that was read apart from a rejection text, and makes an empty
  // string visible as a success.
  return read ? "ok " + show(*read) : read.error();
}

std::string text(const std::string& s) { return s; }
std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "none"; }
std::string opt_count(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "none"; }
// The brackets show where each item ends: ["a","b"] becomes [a][b], and an empty list becomes
// empty text.
std::string list(const std::vector<std::string>& l) {
  std::string out;
  for (const auto& s : l) out += "[" + s + "]";
  return out;
}

// One row: the payload as JSON text, the read to try on it, and the full string shown() must give.
struct Case {
  std::string payload;
  std::function<std::string(const Args&)> read;
  std::string expected;
};

TEST(Args, ReadsEachKindOrNamesTheKeyCommandAndReason) {
  // The type is named in each call because it cannot be deduced from a plain function passed as a
  // std::function.
  const auto required = [](const Args& a) { return shown<std::string>(a.required_text("path"), text); };
  const auto optional = [](const Args& a) { return shown<std::optional<std::string>>(a.optional_text("path"), opt_text); };
  // The limit of 36500 reappears in the expected texts, and the rows try both sides of it: 36500
  // is read and 36501 is rejected.
  const auto count = [](const Args& a) { return shown<std::optional<std::uint64_t>>(a.optional_count("path", 36500), opt_count); };
  const auto ids = [](const Args& a) { return shown<std::vector<std::string>>(a.text_list("path"), list); };
  const std::string prefix = "invalid args `path` for command `cmd`: ";
  // The command and the key occur twice in this text, once in the common prefix and once in the
  // reason.
  const std::string missing = prefix + "command cmd missing required key path";
  // A payload that is not an object acts like one without keys: required reads reject it and
  // optional ones give none. Keys are compared by exact case, so "Path" is not found. A number
  // written 1e3 counts as floating point and is rejected, although its value is whole.
  const Case cases[] = {
      {R"({"path":"/A.app","other":1})", required, "ok /A.app"},
      {R"({"path":"a","path":"b"})", required, "ok b"},
      {R"({})", required, missing},
      {R"(["/A.app"])", required, missing},
      {R"("path")", required, missing},
      {R"(null)", required, missing},
      {R"({"Path":"x"})", required, missing},
      {R"({"path":null})", required, prefix + "invalid type: null, expected a string"},
      {R"({"path":5})", required, prefix + "invalid type: integer `5`, expected a string"},
      {R"({"path":["x"]})", required, prefix + "invalid type: sequence, expected a string"},
      {R"({})", optional, "ok none"},
      {R"(7)", optional, "ok none"},
      {R"({"path":null})", optional, "ok none"},
      {R"({"path":""})", optional, "ok "},
      {R"({"path":true})", optional, prefix + "invalid type: boolean `true`, expected a string"},
      {R"({"path":null})", count, "ok none"},
      {R"({"path":0})", count, "ok 0"},
      {R"({"path":36500})", count, "ok 36500"},
      {R"({"path":36501})", count, prefix + "invalid value: integer `36501`, expected a count from 0 to 36500"},
      {R"({"path":18446744073709551615})", count,
       prefix + "invalid value: integer `18446744073709551615`, expected a count from 0 to 36500"},
      {R"({"path":-1})", count, prefix + "invalid value: integer `-1`, expected a count from 0 to 36500"},
      {R"({"path":1.5})", count, prefix + "invalid type: floating point `1.5`, expected a count from 0 to 36500"},
      {R"({"path":1e3})", count, prefix + "invalid type: floating point `1000.0`, expected a count from 0 to 36500"},
      {R"({"path":"7"})", count, prefix + "invalid type: string \"7\", expected a count from 0 to 36500"},
      {R"({"path":[]})", ids, "ok "},
      {R"({"path":["a","b"]})", ids, "ok [a][b]"},
      {R"({"path":"a"})", ids, prefix + "invalid type: string \"a\", expected a sequence"},
      {R"({"path":["a",1]})", ids, prefix + "invalid type: integer `1`, expected a string"},
      {R"({})", ids, missing},
  };
  for (const auto& c : cases) {
    // Kept in a local because Args holds only a reference to the payload.
    const auto args = testing::payload(c.payload);
    EXPECT_EQ(c.read(Args("cmd", args)), c.expected) << c.payload;
  }
}

TEST(Args, RecordsAreReadByTheirOwnReaders) {
  // Each record has one field of the wrong type inside it. The rejection names the outer key, such
  // as settings, and not the inner field notify.
  const auto payload = testing::payload(R"({"settings":{"notify":"yes"},"report":{"app":"A","url":5}})");
  const Args args("set_settings", payload);
  // The error is taken without testing the result first, which is valid only because every read in
  // this test must fail.
  EXPECT_EQ(args.record("settings", loam_core::settings::read_settings).error(),
            "invalid args `settings` for command `set_settings`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(args.record("report", loam_core::feedback::read_wrong_version).error(),
            "invalid args `report` for command `set_settings`: invalid type: integer `5`, expected a string");
  // The key is missing, so the rejection comes from the lookup and the record's reader is not
  // called.
  EXPECT_EQ(args.record("absent", loam_core::settings::read_settings).error(),
            "invalid args `absent` for command `set_settings`: command set_settings missing required key absent");
}

}  // namespace
}  // namespace loam_lib
