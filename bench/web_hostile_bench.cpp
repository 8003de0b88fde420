// The web desktop's server under attack from this machine.
// Goals: while 8 connections without the token each send 300 MiB with no line feed, the
// program's resident memory grows by under 16 MB; a command's round trip stays under 5 ms
// while 100 slow clients and 500 open streams are connected (the quiet round trip beside it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/goal.hpp"
#include "core/testing/timing.hpp"
#include "shell/desktop/web/testing/page_client.hpp"
#include "shell/desktop/web/testing/raw_connection.hpp"

namespace {

using namespace std::chrono_literals;
using loam_lib::web::testing::Json;
using loam_lib::web::testing::PageClient;
using loam_lib::web::testing::RawConnection;
using loam_lib::web::testing::RecordingBackend;
using loam_lib::web::testing::request_head;
using loam_lib::web::testing::resident_bytes;

constexpr size_t kMiB = 1u << 20;

void raise_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Eight senders without the token, each pushing 300 MiB of bytes with no line feed, opening a
// new connection whenever the server closes one: as a request line (0), or as the body of a
// refused request (1). "growth_MB" is the highest resident memory seen while they send, less
// the memory before.
void BM_EndlessLinesWithoutTheToken(benchmark::State& state) {
  RecordingBackend server;
  const std::string head =
      state.range(0) == 0 ? "GET /"
                          : request_head("POST", "/__loam/invoke", server.port(), {},
                                         "Content-Length: " + std::to_string(300 * kMiB) + "\r\n");
  const std::string chunk(kMiB, 'a');
  size_t connections = 0, peak = 0, before = 0;
  for (auto _ : state) {
    before = resident_bytes();
    peak = before;
    std::atomic<size_t> opened{0};
    std::atomic<int> running{8};
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i)
      senders.emplace_back([&] {
        size_t sent = 0;
        for (int attempt = 0; sent < 300 * kMiB && attempt < 100'000; ++attempt) {
          RawConnection connection(server.port());
          ++opened;
          for (bool open = connection.send(head); open && sent < 300 * kMiB; open = connection.send(chunk))
            sent += chunk.size();
        }
        --running;
      });
    while (running > 0) {
      peak = std::max(peak, resident_bytes());
      std::this_thread::sleep_for(5ms);
    }
    for (auto& t : senders) t.join();
    connections = opened;
  }
  const double growth_mb = (peak > before ? peak - before : 0) / 1e6;
  state.counters["growth_MB"] = growth_mb;
  loam_bench::print_goal(state.range(0) ? "memory growth under endless refused bodies"
                                        : "memory growth under endless request lines",
                         growth_mb, " MB", loam_bench::Goal::below, 16);
  state.counters["connections"] = static_cast<double>(connections);
}
BENCHMARK(BM_EndlessLinesWithoutTheToken)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Clients that send a head one byte at a time, each byte a while after the last; one whose
// connection the server drops is replaced, so that `count` stay connected.
class SlowClients {
 public:
  SlowClients(int port, size_t count) : port_(port) {
    for (size_t i = 0; i < count; ++i) clients_.push_back(open());
    thread_ = std::thread([this] {
      const std::string byte = "a";
      while (!stop_) {
        for (auto& client : clients_)
          if (!client->send(byte)) client = open();
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::unique_ptr<RawConnection> open() {
    auto client = std::make_unique<RawConnection>(port_);
    client->send("GET / HTTP/1.1\r\nX-Slow: ");
    return client;
  }

  int port_;
  std::vector<std::unique_ptr<RawConnection>> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One command's round trip, request to answer on the stream: quiet (0), and while 100 slow
// clients and 500 open streams are connected (1).
void BM_CommandRoundTrip(benchmark::State& state) {
  raise_file_limit();
  RecordingBackend server;
  PageClient page(server.port(), server.token(), {{"label", "main"}});
  std::vector<std::unique_ptr<PageClient>> streams;
  std::unique_ptr<SlowClients> slow;
  if (state.range(0) == 1) {
    const Json hellos[] = {{{"label", "main"}}, {{"label", "popover"}}, {{"desk", true}}};
    for (int i = 0; i < 500; ++i) {
      streams.push_back(std::make_unique<PageClient>(server.port(), server.token(), hellos[i % 3]));
      if (streams.back()->page().empty()) return state.SkipWithError("a stream was refused");
    }
    slow = std::make_unique<SlowClients>(server.port(), 100);
  }
  std::vector<double> rounds;
  for (auto _ : state) {
    rounds.push_back(loam_core::testing::seconds_of([&] {
      page.invoke("snapshot");
      if (!page.answer(page.last_seq())) state.SkipWithError("no answer");
    }));
  }
  state.counters["open_streams"] = static_cast<double>(server.backend().page_count());
  if (state.range(0) == 1) {
    loam_bench::print_goal("command round trip under siege, median", loam_core::testing::median(rounds) * 1e3, " ms",
                           loam_bench::Goal::below, 5);
  }
}
BENCHMARK(BM_CommandRoundTrip)->ArgName("siege")->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
