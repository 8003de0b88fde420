// The web desktop's server: events fanned out to listening pages, a command's round trip while
// long commands run, and the resident memory of the idle loam program.
// Goals: 500 report events reach three pages within 100 ms of the last send; a round trip under
// 2 ms; the idle program under 30 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.hpp"
#include "shell/desktop/web/testing/page_client.hpp"

namespace {

using namespace std::chrono_literals;
using loam_lib::web::testing::Json;
using loam_lib::web::testing::PageClient;
using loam_lib::web::testing::RecordingBackend;
using Clock = std::chrono::steady_clock;

const std::string kReport = Json{{"id", "/Applications/Arc.app"},
                                 {"app", {{"name", "Arc"}, {"bundleId", "company.thebrowser.Browser"}, {"version", "1.2.3"}}},
                                 {"status", "updateAvailable"},
                                 {"findings", Json::array({{{"source", "sparkle"}, {"version", "1.3.0"}}})}}
                                .dump();

// 500 report events to three pages; the time is from the first send to the last delivery, and
// "after_last_send_ms" is how long the last delivery came after the last send.
void BM_ReportEventsToThreePages(benchmark::State& state) {
  RecordingBackend server;
  std::vector<std::unique_ptr<PageClient>> pages;
  for (const char* label : {"main", "popover", "main"}) {
    pages.push_back(std::make_unique<PageClient>(server.port(), server.token(), Json{{"label", label}}));
    pages.back()->listen("loam://report", 1);
  }
  double after_last_send = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 500; ++i) server.backend().emit("loam://report", kReport);
    const auto sent = Clock::now();
    for (auto& page : pages)
      for (int i = 0; i < 500; ++i)
        if (!page->next(5s)) state.SkipWithError("an event was lost");
    const auto delivered = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(delivered - start).count());
    after_last_send = std::max(after_last_send, std::chrono::duration<double, std::milli>(delivered - sent).count());
  }
  state.counters["after_last_send_ms"] = after_last_send;
}
BENCHMARK(BM_ReportEventsToThreePages)->UseManualTime()->Unit(benchmark::kMillisecond);

// One command's round trip, request to answer on the stream, while eight long commands (a
// check, update runs) are in flight.
void BM_CommandRoundTripWhileChecking(benchmark::State& state) {
  RecordingBackend server;
  PageClient page(server.port(), server.token(), {{"label", "main"}});
  for (int i = 0; i < 8; ++i) page.invoke("hold");
  for (auto _ : state) {
    page.invoke("snapshot");
    if (!page.answer(page.last_seq())) state.SkipWithError("no answer");
  }
  server.release_held();
}
BENCHMARK(BM_CommandRoundTripWhileChecking)->Unit(benchmark::kMicrosecond);

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The loam program beside this benchmark, started with an empty home and left idle for a second.
void BM_IdleProgramMemory(benchmark::State& state) {
  const auto loam = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "shell" / "loam";
  if (!std::filesystem::exists(loam)) return state.SkipWithError("build the loam program first");
  loam_core::testing::TempDir home;
  long kib = 0;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home.path().c_str(), 1);
      if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
      execl(loam.c_str(), "loam", "--no-open", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(1s);
    kib = resident_kib(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  state.counters["resident_MB"] = kib / 1024.0;
}
BENCHMARK(BM_IdleProgramMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
