// Reading the Homebrew cask index: the streaming reader against a full JSON document of the
// same text, and against simdjson's On-Demand reader filling the same maps with the same fields,
// for time and for peak memory growth. The index is generated in the shape of the real one
// (8,000 casks with names, artifacts, variations, versions, URLs and descriptions).
// Goals: within 2x of simdjson's time, peak growth at most 0.25x the text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/goal.hpp"
#include "core/sources/homebrew.hpp"
#include "core/testing/timing.hpp"
#include "core/util/text.hpp"

// Every allocation of the program is counted, so that a parse's peak growth can be read.
namespace {

// Bytes held at this moment, by the allocator's usable sizes rather than the sizes asked for. The
// peak below is the highest such total since peak_growth last reset it.
std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t size, std::size_t align = 0) {
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at alignment 64
  // become (100 + 63) / 64 * 64 = 128. Alignments that malloc already meets take the plain branch,
  // where a request for zero bytes becomes one byte, since operator new has to return a non-null
  // pointer.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the value from before the addition, so the size is added once more to get
  // the total just after this allocation. The usable size is counted because counted_free can ask
  // for the same number again from the pointer alone.
  const auto now = g_current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into the local copy, so the loop tries again only
  // while this thread's total is still the higher one; a larger peak stored by another thread is
  // kept.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // The size has to be read before the block is released; afterwards the pointer may not be used.
  g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// New and delete have to be replaced together: a block counted on one side only would make
// g_current drift. The nothrow aligned forms reach the counters through the standard library's
// defaults, which call the ordinary aligned ones.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

using loam_core::sources::homebrew::Cask;
using loam_core::sources::homebrew::CaskIndex;
using loam_core::sources::homebrew::index_key;

// A small deterministic generator, so every run reads the same text.
class Random {
 public:
  std::uint64_t next() {
    // A linear congruential step modulo 2^64, relying on unsigned wrap-around. The low bits of
    // such a state repeat after short periods, so the upper 31 bits are returned.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Takes one number from the sequence whatever the outcome, so adding or removing a call shifts
  // everything generated after it.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

 private:
  std::uint64_t state_ = 0x10a3;
};

constexpr const char* kWords[] = {
    "cloud", "note", "sync", "pixel", "studio", "code", "mail", "chat", "audio", "video",
    "photo", "paint", "draw", "desk", "flow", "task", "time", "zen", "dock", "beam",
    "spark", "link", "vault", "shell", "term", "forge", "lens", "frame", "pad", "box"};
constexpr const char* kOsNames[] = {"sequoia", "sonoma", "ventura", "monterey", "big_sur",
                                    "catalina"};

std::string word(Random& r) { return kWords[r.below(std::size(kWords))]; }

std::string hex(Random& r, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kHex[r.below(16)];
  return out;
}

std::string sentence(Random& r, int words) {
  std::string out = "Tool";
  for (int i = 0; i < words; ++i) out += " " + word(r);
  // About one text in ten carries a JSON unicode escape, a raw two-byte UTF-8 letter and escaped
  // quotes, so the readers have to unescape strings as well as copy them.
  if (r.chance(10)) out += " \\u2014 caf\xc3\xa9 \\\"pro\\\" edition";
  return out;
}

// One cask object in the shape of the real index.
std::string cask(Random& r, int n) {
  const std::string base = word(r) + word(r);
  const std::string token = base + "-" + std::to_string(n) + (r.chance(5) ? "@beta" : "");
  const std::string app = base + " " + std::to_string(n);
  const std::string host = "downloads." + base + std::to_string(n) + ".example.com";
  const bool latest = r.chance(8);
  const std::string version =
      latest ? "latest"
             : std::to_string(r.below(30)) + "." + std::to_string(r.below(20)) + "." +
                   std::to_string(r.below(100)) + (r.chance(30) ? "," + std::to_string(r.below(9999)) : "");
  // The file name leaves out what follows the comma: version 12.5.73,4410 gives 12.5.73. Without a
  // comma, find returns npos and substr keeps the whole version.
  const std::string file = base + "-" + (latest ? "latest" : version.substr(0, version.find(',')));
  const std::string url = "https://" + host + "/releases/" + file + "-arm64.dmg";
  const std::string id = "com." + base + ".app" + std::to_string(n);

  std::string artifacts = "[";
  artifacts += R"({"uninstall":[{"quit":")" + id + R"(","launchctl":")" + id +
               R"(.helper","delete":["/Library/PrivilegedHelperTools/)" + id + R"(.helper"]}]},)";
  // The renamed form gives a Beta bundle and then a target object. A reader has to replace the
  // first name by the target, so the cask is indexed under the name without Beta.
  if (r.chance(10)) {
    artifacts += R"({"app":[")" + app + R"( Beta.app",{"target":")" + app + R"(.app"}]},)";
  } else {
    artifacts += R"({"app":[")" + app + R"(.app"]},)";
  }
  if (r.chance(25)) artifacts += std::string(R"({"binary":["$APPDIR/)") + app + ".app/Contents/MacOS/" + base + R"(",{"target":")" + base + R"("}]},)";
  artifacts += R"({"zap":[{"trash":[)";
  for (int i = 0; i < 6; ++i) {
    artifacts += R"("~/Library/Application Support/)" + app + "/" + word(r) + R"(",)";
  }
  artifacts += R"("~/Library/Preferences/)" + id + R"(.plist"]}]})";
  artifacts += "]";

  std::string variations = "{}";
  // Over half of the casks get variations, and the six macOS entries hold full copies of the
  // artifacts. These nested copies add length but no index entries: only the artifacts at the top
  // level of the cask count.
  if (r.chance(55)) {
    variations = "{";
    variations += R"("arm64_big_sur":{"url":")" + url + R"(","sha256":")" + hex(r, 64) + R"("},)";
    for (const char* os : kOsNames) {
      variations += std::string("\"") + os + R"(":{"url":"https://)" + host + "/releases/" + file +
                    R"(-x86_64.dmg","sha256":")" + hex(r, 64) + R"(","artifacts":)" + artifacts + "},";
    }
    variations += R"("x86_64_linux":{"url":"https://)" + host + "/releases/" + file +
                  R"(.tar.gz","sha256":")" + hex(r, 64) + R"("}})";
  }

  std::string out = "{";
  out += R"("token":")" + token + R"(","full_token":")" + token + R"(","old_tokens":[],)";
  out += R"("tap":"homebrew/cask","name":[")" + app + R"("],)";
  out += R"("desc":")" + sentence(r, 4 + static_cast<int>(r.below(8))) + R"(",)";
  out += R"("homepage":"https://)" + base + std::to_string(n) + R"(.example.com/",)";
  out += R"("url":")" + url + R"(","url_specs":{"verified":")" + host + R"(/"},)";
  out += R"("version":")" + version + R"(","autobump":true,"no_autobump_message":null,)";
  out += R"("skip_livecheck":false,"installed":null,"installed_time":null,)";
  out += R"("bundle_version":null,"bundle_short_version":null,"outdated":false,)";
  out += R"("sha256":")" + (latest ? std::string("no_check") : hex(r, 64)) + R"(",)";
  out += R"("artifacts":)" + artifacts + ",";
  out += R"("caveats":)" + (r.chance(15) ? "\"" + sentence(r, 20) + "\"" : std::string("null")) + ",";
  out += R"("depends_on":{"macos":{">=":["12"]}},"conflicts_with":null,"container":null,)";
  out += std::string(R"("auto_updates":)") + (r.chance(40) ? "true" : "false") + ",";
  out += R"("deprecated":false,"deprecation_date":null,"deprecation_reason":null,)";
  out += R"("deprecation_replacement_formula":null,"deprecation_replacement_cask":null,)";
  out += std::string(R"("disabled":)") + (r.chance(2) ? "true" : "false") + ",";
  out += R"("disable_date":null,"disable_reason":null,"disable_replacement_formula":null,)";
  out += R"("disable_replacement_cask":null,"tap_git_head":")" + hex(r, 40) + R"(",)";
  out += R"("languages":[],"ruby_source_path":"Casks/)" + token.substr(0, 1) + "/" + token +
         R"(.rb","ruby_source_checksum":{"sha256":")" + hex(r, 64) + R"("},)";
  out += R"("variations":)" + variations + "}";
  return out;
}

// Built on the first call and kept until the program ends. The benchmarks fetch it before they
// start measuring, so neither its construction nor its memory counts in their results.
const std::string& index_text() {
  static const std::string text = [] {
    Random r;
    std::string out = "[";
    for (int n = 0; n < 8000; ++n) {
      if (n > 0) out += ",\n";
      out += cask(r, n);
    }
    out += "]\n";
    return out;
  }();
  return text;
}

// Runs `work` once and gives the growth of allocated memory at its peak.
template <class F>
std::int64_t peak_growth(F&& work) {
  // The peak is lowered to the present level first, so memory held before the call is not counted
  // and the result cannot be negative. What the work frees again still counts if it raised the
  // peak. One measurement at a time: a nested call, or allocations by another thread, would change
  // the shared peak.
  const auto start = g_current.load();
  g_peak.store(start);
  work();
  return g_peak.load() - start;
}

void report(benchmark::State& state, std::int64_t growth) {
  const auto size = static_cast<double>(index_text().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(index_text().size()));
  state.counters["text_MB"] = size / 1e6;
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1e6;
  state.counters["growth_per_text"] = static_cast<double>(growth) / size;
}

void BM_CaskIndexParse(benchmark::State& state) {
  const auto& text = index_text();
  std::int64_t growth = 0;
  for (auto _ : state) {
    // The index is created and destroyed inside the lambda, so a later iteration starts from about
    // the same level; the largest growth is kept.
    growth = std::max(growth, peak_growth([&] {
      auto index = CaskIndex::parse(text);
      if (!index) state.SkipWithError(index.error().c_str());
      benchmark::DoNotOptimize(index);
    }));
  }
  report(state, growth);
}
BENCHMARK(BM_CaskIndexParse)->Unit(benchmark::kMillisecond);

void BM_FullDocument(benchmark::State& state) {
  const auto& text = index_text();
  std::int64_t growth = 0;
  for (auto _ : state) {
    growth = std::max(growth, peak_growth([&] {
      auto document = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(document);
    }));
  }
  report(state, growth);
}
BENCHMARK(BM_FullDocument)->Unit(benchmark::kMillisecond);

// Both readers on the same text in each iteration: the speed-up and the two memory peaks.
void BM_SideBySide(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& text = index_text();
  double stream_s = 0;
  double document_s = 0;
  std::int64_t stream_peak = 0;
  std::int64_t document_peak = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    stream_peak = std::max(stream_peak, peak_growth([&] {
      auto index = CaskIndex::parse(text);
      benchmark::DoNotOptimize(index);
    }));
    auto t1 = Clock::now();
    document_peak = std::max(document_peak, peak_growth([&] {
      auto document = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(document);
    }));
    auto t2 = Clock::now();
    stream_s += std::chrono::duration<double>(t1 - t0).count();
    document_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto size = static_cast<double>(text.size());
  state.counters["text_MB"] = size / 1e6;
  // Taken from the summed times; above 1 the streaming reader is the faster one. With 0.9 s
  // against 0.3 s it reads 3.
  state.counters["speedup"] = document_s / stream_s;
  state.counters["stream_growth_per_text"] = static_cast<double>(stream_peak) / size;
  state.counters["document_growth_per_text"] = static_cast<double>(document_peak) / size;
}
BENCHMARK(BM_SideBySide)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace od = simdjson::ondemand;

od::json_type kind(od::value& value) { return value.type(); }

// For Tools/App.app gives App.app. The result is a view into the argument, so the text behind it
// must stay alive.
std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The same fields into the same maps as CaskIndex::parse, by the same rules, read with
// simdjson's On-Demand API (repeated keys: the last counts).
class SimdIndexReader {
 public:
  // On-Demand walks the text once, forwards, and reads values as they are asked for; elements that
  // are not objects are passed over. Strings are unescaped into the parser's buffer, which the
  // next iterate reuses, so the index keeps std::string copies. The parser can serve one document
  // at a time.
  CaskIndex read(od::parser& parser, const simdjson::padded_string& text) {
    CaskIndex index;
    od::document document = parser.iterate(text);
    for (od::value element : document.get_array()) {
      if (kind(element) == od::json_type::object) read_cask(element.get_object(), index);
    }
    return index;
  }

 private:
  using Variation = std::pair<std::string, std::optional<std::string>>;

  // Gives nothing for a value that is not a string and, when trimming, for one with nothing left
  // after it, so an empty version is treated like an absent one. Untrimmed text is kept as it
  // stands, even when empty.
  static std::optional<std::string> text(od::value value, bool trimmed = true) {
    if (kind(value) != od::json_type::string) return std::nullopt;
    std::string_view read = value.get_string();
    if (trimmed) read = loam_core::util::trim(read);
    if (trimmed && read.empty()) return std::nullopt;
    return std::string(read);
  }

  // The type is checked first, so null or a string counts as false; get_bool alone would report an
  // error on them.
  static bool flag(od::value value) { return kind(value) == od::json_type::boolean && bool(value.get_bool()); }

  // Keys can come in any order, so the fields are gathered first and judged after the loop. A
  // repeated key overwrites its earlier value, even with nothing: a second version that is null
  // leaves the cask without one, and it is dropped.
  void read_cask(od::object object, CaskIndex& index) {
    Cask cask;
    std::optional<std::string> token, version;
    bool disabled = false;
    variations_.clear();
    names_.clear();
    quits_.clear();
    for (od::field field : object) {
      const std::string_view key = field.unescaped_key();
      od::value value = field.value();
      if (key == "token") {
        token = text(value);
      } else if (key == "version") {
        version = text(value);
      } else if (key == "homepage") {
        cask.homepage = text(value);
      } else if (key == "url") {
        cask.url = text(value);
      } else if (key == "desc") {
        cask.desc = text(value);
      } else if (key == "auto_updates") {
        cask.auto_updates = flag(value);
      } else if (key == "disabled") {
        disabled = flag(value);
      } else if (key == "variations") {
        read_variations(value);
      } else if (key == "artifacts") {
        read_artifacts(value);
      }
    }
    if (disabled || !token || !version) return;
    cask.token = std::move(*token);
    cask.version = std::move(*version);
    // Sorting makes the choice independent of the order of distinct keys in the text, and
    // stability keeps repeated keys in text order, so the skip below leaves the last of them. For
    // a generated cask with variations, arm64_big_sur sorts first and is passed over, then big_sur
    // supplies the Intel URL.
    std::ranges::stable_sort(variations_, {}, &Variation::first);
    for (std::size_t i = 0; i < variations_.size(); ++i) {
      const auto& [key, url] = variations_[i];
      if (i + 1 < variations_.size() && variations_[i + 1].first == key) continue;
      if (key.starts_with("arm64") || key.find("linux") != std::string::npos || !url) continue;
      if (!cask.url || *url != *cask.url) {
        cask.intel_url = url;
        break;
      }
    }
    // The cask is copied into a list for each name and each quit id; one with neither appears in
    // no map. Different casks can share a key, so the lists keep them in text order.
    for (const auto& name : names_) index.by_app_name[index_key(name)].push_back(cask);
    for (const auto& id : quits_) index.by_bundle_id[index_key(id)].push_back(cask);
  }

  void read_variations(od::value value) {
    variations_.clear();
    if (kind(value) != od::json_type::object) return;
    for (od::field field : value.get_object()) {
      // The entry is added before its value is examined: one without a URL still hides an earlier
      // entry with the same key. The references stay valid because nothing else is added to the
      // vector until the next pass.
      auto& [key, url] = variations_.emplace_back(std::string(std::string_view(field.unescaped_key())), std::nullopt);
      od::value entry = field.value();
      if (kind(entry) != od::json_type::object) continue;
      for (od::field inner : entry.get_object()) {
        if (std::string_view(inner.unescaped_key()) == "url") url = text(inner.value());
      }
    }
  }

  void read_artifacts(od::value value) {
    names_.clear();
    quits_.clear();
    if (kind(value) != od::json_type::array) return;
    for (od::value artifact : value.get_array()) {
      if (kind(artifact) != od::json_type::object) continue;
      // Collected for one artifact and merged after its fields are read, so a repeated app or
      // uninstall key replaces only what this same artifact gave, not the names of earlier ones.
      apps_.clear();
      artifact_quits_.clear();
      for (od::field field : artifact.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "app") {
          read_apps(field.value());
        } else if (key == "uninstall") {
          read_uninstall(field.value());
        }
      }
      for (auto& [name, renames] : apps_) {
        // A target replaces the last name found, which may come from an earlier artifact: A.app,
        // B.app and target C.app give A.app and C.app. With no name before it, the target is added
        // as a name itself.
        if (renames && !names_.empty()) {
          names_.back() = std::move(name);
        } else {
          names_.push_back(std::move(name));
        }
      }
      for (auto& quit : artifact_quits_) quits_.push_back(std::move(quit));
    }
  }

  void read_apps(od::value value) {
    apps_.clear();
    if (kind(value) != od::json_type::array) return;
    for (od::value step : value.get_array()) {
      const auto type = kind(step);
      if (type == od::json_type::string) {
        apps_.emplace_back(std::string(after_last_slash(step.get_string())), false);
      } else if (type == od::json_type::object) {
        std::optional<std::string> target;
        for (od::field field : step.get_object()) {
          if (std::string_view(field.unescaped_key()) == "target") target = text(field.value(), false);
        }
        if (target) apps_.emplace_back(std::string(after_last_slash(*target)), true);
      }
    }
  }

  void read_uninstall(od::value value) {
    artifact_quits_.clear();
    if (kind(value) != od::json_type::array) return;
    for (od::value step : value.get_array()) {
      if (kind(step) != od::json_type::object) continue;
      step_quits_.clear();
      for (od::field field : step.get_object()) {
        if (std::string_view(field.unescaped_key()) != "quit") continue;
        // A later quit key in the same step starts the list again, while the lists of separate
        // steps are joined after the loop.
        step_quits_.clear();
        od::value quit = field.value();
        const auto type = kind(quit);
        if (type == od::json_type::string) {
          step_quits_.emplace_back(std::string_view(quit.get_string()));
        } else if (type == od::json_type::array) {
          for (od::value id : quit.get_array()) {
            if (kind(id) == od::json_type::string) step_quits_.emplace_back(std::string_view(id.get_string()));
          }
        }
      }
      for (auto& quit : step_quits_) artifact_quits_.push_back(std::move(quit));
    }
  }

  // Working lists, cleared before use and kept as members so that their capacity can serve the
  // following casks.
  std::vector<Variation> variations_;
  std::vector<std::string> names_;
  std::vector<std::string> quits_;
  std::vector<std::pair<std::string, bool>> apps_;  // a name, or a target renaming the last one
  std::vector<std::string> artifact_quits_;
  std::vector<std::string> step_quits_;
};

// Our reader and simdjson's, in pairs on the same text; simdjson's parser and padded copy of
// the text are made once beforehand, as a program that reads many documents keeps them.
void BM_BesideSimdjson(benchmark::State& state) {
  const auto& text = index_text();
  // simdjson may read past the end of its input, so it needs a copy with spare bytes behind the
  // text.
  const simdjson::padded_string padded(text);
  od::parser parser;
  // Reserves the parser's buffers now, so that this allocation counts in neither the time nor the
  // peak of the loop.
  if (parser.allocate(padded.size()) != simdjson::SUCCESS) state.SkipWithError("simdjson allocate failed");
  std::printf("simdjson kernel: %s\n", SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
  SimdIndexReader simd;
  {
    // Comparing the maps first makes sure that both sides arrive at the same result. The block
    // frees both indexes before the measured loop begins.
    auto ours = CaskIndex::parse(text);
    const auto theirs = simd.read(parser, padded);
    if (!ours || ours->by_app_name != theirs.by_app_name || ours->by_bundle_id != theirs.by_bundle_id) {
      state.SkipWithError("the two readers disagree");
      return;
    }
  }
  std::vector<double> ours_s, simd_s, ratios;
  std::int64_t ours_peak = 0;
  std::int64_t simd_peak = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    ours_peak = std::max(ours_peak, peak_growth([&] {
      // The temporary index dies at the end of this expression, so freeing it is part of the timed
      // work on both sides.
      a = loam_core::testing::seconds_of([&] { benchmark::DoNotOptimize(CaskIndex::parse(text)); });
    }));
    simd_peak = std::max(simd_peak, peak_growth([&] {
      b = loam_core::testing::seconds_of([&] { benchmark::DoNotOptimize(simd.read(parser, padded)); });
    }));
    ours_s.push_back(a);
    simd_s.push_back(b);
    // Taken from neighbouring runs, so a slow spell of the machine tends to affect both sides of a
    // ratio; 30 ms against 20 ms gives 1.5, within the goal of 2.
    ratios.push_back(a / b);
  }
  const auto size = static_cast<double>(text.size());
  const double ratio = loam_core::testing::median(ratios);
  state.counters["ours_ms"] = loam_core::testing::median(ours_s) * 1e3;
  state.counters["simdjson_ms"] = loam_core::testing::median(simd_s) * 1e3;
  state.counters["time_vs_simdjson"] = ratio;
  state.counters["ours_growth_per_text"] = static_cast<double>(ours_peak) / size;
  state.counters["simdjson_growth_per_text"] = static_cast<double>(simd_peak) / size;
  loam_bench::print_goal("cask index, our time over simdjson's (median of pairs)", ratio, "x", loam_bench::Goal::below,
                         2.0);
  loam_bench::print_goal("cask index, our peak memory growth over the text", static_cast<double>(ours_peak) / size,
                         "x", loam_bench::Goal::at_most, 0.25);
}
BENCHMARK(BM_BesideSimdjson)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
