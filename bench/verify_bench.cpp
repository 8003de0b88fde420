// Verifying a 1 GiB staged download: the published SHA-256 digest (through shasum, as staging
// runs it) beside shasum run directly and coreutils' sha256sum on the same file already in the
// page cache, taking turns in each round so all three meet the same machine, and the
// developer's Ed25519 signature over the mapped file. Each reports its throughput and how much
// this process's memory grew at its peak: private memory must stay flat, whatever the file's size.
// Goal: the digest check at least 0.9x sha256sum's speed (median of the rounds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/goal.hpp"
#include "core/testing/timing.hpp"
#include "core/update/verify.hpp"
#include "core/util/process.hpp"

namespace {

namespace fs = std::filesystem;
using loam_core::update::check_sha256;
using loam_core::update::check_sparkle_signature;
using loam_core::update::parse_sha256;

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;

// One kibibyte figure from /proc/self/status ("VmRSS", "VmHWM", "RssAnon").
std::int64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

// The staged file in a temporary folder, with its digest and a signature made for it; removed
// when the program ends.
struct StagedFile {
  fs::path dir;
  fs::path file;
  std::string digest;
  std::string key;
  std::string signature;

  StagedFile() {
    std::string pattern = (fs::temp_directory_path() / "loam-verify-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    file = dir / "Example-2.0.zip";
    write_random();
    auto sum = loam_core::util::run_process("/usr/bin/sha256sum", {file.string()});
    if (!sum || !sum->status.success()) std::abort();
    digest = parse_sha256(sum->out).value();
    sign();
  }
  ~StagedFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write_random() const {
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint64_t> block((4u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
      for (auto& word : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
    if (!out.flush()) std::abort();
  }

  void sign() {
    if (sodium_init() < 0) std::abort();
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    const int fd = ::open(file.c_str(), O_RDONLY);
    void* data = ::mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) std::abort();
    unsigned char bytes[crypto_sign_BYTES];
    crypto_sign_detached(bytes, nullptr, static_cast<const unsigned char*>(data), kFileSize,
                         secret_key);
    ::munmap(data, kFileSize);
    ::close(fd);
    key = base64(public_key, sizeof public_key);
    signature = base64(bytes, sizeof bytes);
  }
};

const StagedFile& staged() {
  static const StagedFile file;
  return file;
}

// Runs `work` while a second thread samples this process's private (anonymous) memory, and
// gives the growth of it and of the whole resident set (which also counts mapped file pages
// from the page cache) at their peaks, in MiB.
template <class F>
std::pair<double, double> peak_growth(F&& work) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restarts VmHWM from the current resident set
  }
  const auto anon_before = status_kib("RssAnon");
  const auto rss_before = status_kib("VmRSS");
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> anon_peak{anon_before};
  std::thread sampler([&] {
    while (!done.load()) {
      const auto now = status_kib("RssAnon");
      if (now > anon_peak.load()) anon_peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return {static_cast<double>(anon_peak.load() - anon_before) / 1024.0,
          static_cast<double>(status_kib("VmHWM") - rss_before) / 1024.0};
}

void report(benchmark::State& state, std::pair<double, double> growth) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["file_MiB"] = static_cast<double>(kFileSize >> 20);
  state.counters["peak_private_growth_MiB"] = growth.first;
  state.counters["peak_rss_growth_MiB"] = growth.second;
}

// Verifies the staged file once per iteration, measuring memory growth while it does.
template <class F>
void verify_staged(benchmark::State& state, F&& verify) {
  const auto& file = staged();
  std::pair<double, double> growth;
  for (auto _ : state) {
    growth = peak_growth([&] {
      if (!verify(file)) state.SkipWithError("verification failed");
    });
  }
  report(state, growth);
}

// Each iteration runs three sides on the same file, in an order that turns every round: the
// digest check as staging runs it, shasum run directly (the tool the check calls), and
// coreutils' sha256sum. The goal compares the check with sha256sum; the check beside shasum
// itself shows what Loam adds to the tool, and shasum beside sha256sum what the tool costs.
void BM_DigestCheckBesideSha256sum(benchmark::State& state) {
  const auto& file = staged();
  const auto digest_of = [&](const char* program, std::vector<std::string> args) {
    args.push_back(file.file.string());
    auto sum = loam_core::util::run_process(program, args);
    if (!sum || parse_sha256(sum->out) != file.digest) state.SkipWithError("digest program failed");
  };
  const auto check = [&] {
    if (!check_sha256(file.file, file.digest)) state.SkipWithError("verification failed");
  };
  const std::function<void()> sides[] = {
      check,
      [&] { digest_of("/usr/bin/shasum", {"-a", "256"}); },
      [&] { digest_of("/usr/bin/sha256sum", {}); },
  };
  // The warm-up run brings the whole file into the page cache and measures memory. The timed
  // rounds run without the sampler thread, which would otherwise wake beside one side only.
  const auto growth = peak_growth(check);
  std::vector<double> seconds[3];
  std::size_t round = 0;
  for (auto _ : state) {
    double total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t side = (round + i) % 3;
      const double s = loam_core::testing::seconds_of(sides[side]);
      seconds[side].push_back(s);
      total += s;
    }
    state.SetIterationTime(total);
    ++round;
  }
  report(state, growth);
  // How many times faster side a is than side b, as a median over the rounds.
  const auto speed_over = [&](std::size_t a, std::size_t b) {
    return loam_core::testing::median_ratio(seconds[b], seconds[a]);
  };
  const double mib = static_cast<double>(kFileSize >> 20);
  state.counters["check_MiB_per_s"] = mib / loam_core::testing::median(seconds[0]);
  state.counters["shasum_MiB_per_s"] = mib / loam_core::testing::median(seconds[1]);
  state.counters["sha256sum_MiB_per_s"] = mib / loam_core::testing::median(seconds[2]);
  state.counters["median_speed_vs_shasum"] = speed_over(0, 1);
  state.counters["shasum_speed_vs_sha256sum"] = speed_over(1, 2);
  const double goal = speed_over(0, 2);
  state.counters["median_speed_vs_sha256sum"] = goal;
  loam_bench::print_goal("digest check, speed over sha256sum's (median of rounds)", goal, "x",
                         loam_bench::Goal::at_least, 0.9);
}

void BM_SparkleSignatureMapped(benchmark::State& state) {
  verify_staged(state, [](const StagedFile& file) {
    return check_sparkle_signature(file.file, file.key, file.signature).has_value();
  });
}

BENCHMARK(BM_DigestCheckBesideSha256sum)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();
BENCHMARK(BM_SparkleSignatureMapped)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
