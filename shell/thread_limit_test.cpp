// A system without a thread to spare: the command pool and the checker refuse the one piece of
// work that needed a thread, and the web desktop goes on answering; at start-up, a server that
// cannot have its threads ends Loam with the reason.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/testing/child_process.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/program_copy.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/thread_starts.hpp"
#include "core/util/tools.hpp"
#include "shell/app.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/config.hpp"
#include "shell/desktop/web/testing/page_client.hpp"
#include "shell/desktop/web/web_desktop.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib {
namespace {

using namespace std::chrono_literals;
using web::testing::Json;
using web::testing::PageClient;

using loam_core::testing::kNoThread;
using loam_core::testing::starting_while;

// The shell on the web desktop, its pool and its checker starting threads through `start`; the
// desktop's own server starts its threads as always.
class ThreadLimitWorld {
 public:
  ThreadLimitWorld() {
    tools.add(loam_core::util::tool::sw_vers, "13.6\n");
    auto seams = shell.test.seams();
    seams.pool = blocking_pool(starting_while(pool_threads));
    seams.new_thread = starting_while(check_threads);
    inner = build_inner(std::move(seams));
    auto started = desktop.start(config::app_context(), Handlers{.command = [this](Invocation invocation) {
                                   return invoke_handler(desktop, inner, std::move(invocation));
                                 }});
    EXPECT_TRUE(started) << started.error();
    loop = std::async(std::launch::async, [this] { return desktop.run(); });
  }
  ~ThreadLimitWorld() {
    desktop.exit(0);
    EXPECT_EQ(loop.get(), 0);
  }
  int port() { return std::stoi(desktop.address().substr(17)); }
  std::string token() { return desktop.address().substr(desktop.address().find('#') + 1); }

  // Calls a command from the main window's page; its answer as the page receives it.
  Json call(PageClient& page, const std::string& name) {
    EXPECT_EQ(page.invoke(name), 204) << name;
    auto answer = page.answer(page.last_seq(), 60s);
    EXPECT_TRUE(answer) << name;
    return answer ? (*answer).value("ok", false) ? (*answer)["value"] : (*answer)["error"] : Json();
  }

  loam_core::testing::FakeTools tools;
  testing::ShellWorld shell;
  std::atomic<bool> pool_threads{true};
  std::atomic<bool> check_threads{true};
  InnerRef inner;
  WebDesktop desktop{{.port = 0}};
  std::future<int> loop;
};

TEST(ThreadLimit, WorkThatCannotHaveAThreadIsRefusedAndLoamGoesOnServing) {
  ThreadLimitWorld w;
  PageClient page(w.port(), w.token(), {{"label", "main"}});
  ASSERT_FALSE(page.page().empty());
  struct Case {
    bool pool_threads;
    bool check_threads;
    Json answer;
  };
  // A worker the pool has started stays a while for more work, so the refusals of the pool come first.
  for (const auto& c : {Case{false, true, kNoThread}, Case{true, false, kNoThread}, Case{true, true, 0}}) {
    w.pool_threads = c.pool_threads;
    w.check_threads = c.check_threads;
    const std::string name = std::string(c.pool_threads ? "pool" : "no pool") + (c.check_threads ? "" : ", no checker");
    EXPECT_EQ(w.call(page, "check_updates"), c.answer) << name;
    // The main thread's commands and the server answer as before, and no check is left running.
    EXPECT_EQ(w.call(page, "app_version"), "0.3.3") << name;
    EXPECT_FALSE(w.inner->checking.load()) << name;
  }
}

// Thread starts that succeed `left` times, then fail as std::thread's does when the user's
// threads are all taken.
loam_core::util::StartThread starting_only(std::atomic<int>& left) {
  return [&left](std::function<void()> work) {
    if (left.fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(work));
  };
}

// Started without a thread its server needs to answer (the first two workers, the dispatcher of
// calls, the listener), Loam ends with the reason and exit code 1: no abort, and never an address
// printed for a server that cannot answer (printing it ends the child with 3 here).
TEST(ThreadLimitDeathTest, AStartWithoutTheServersThreadsEndsWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int allowed = 0; allowed < 4; ++allowed) {
    SCOPED_TRACE("threads the server may start: " + std::to_string(allowed));
    EXPECT_EXIT(
        {
          loam_core::testing::FakeTools tools;
          tools.add(loam_core::util::tool::sw_vers, "13.6\n");
          testing::ShellWorld shell;
          std::atomic<int> left{allowed};
          WebDesktop desktop({.port = 0, .start_thread = starting_only(left)});
          desktop.on_listening = [](const std::string&) { std::_Exit(3); };
          run(desktop, shell.test.seams());
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(1),
        "failed to start the application: Loam couldn't start a thread: Resource temporarily unavailable\n");
  }
}

#ifdef LOAM_PROGRAM
// Starts the loam program with the rights of `uid`, at most `limit` processes of that user, its
// home `home` and its output in `out` and `err`; it is killed when this process ends.
pid_t start_limited(const std::string& program, uid_t uid, gid_t gid, rlim_t limit, const std::filesystem::path& home,
                    const std::filesystem::path& out, const std::filesystem::path& err) {
  const std::string home_env = "HOME=" + home.string();
  const char* const argv[] = {"loam", "--no-open", nullptr};
  const char* const envp[] = {home_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit limits{limit, limit};
    if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
    // The super-user's limit is not enforced, so an ordinary user's rights are taken first.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    if (::setrlimit(RLIMIT_NPROC, &limits) != 0) ::_exit(126);
    ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  EXPECT_GT(pid, 0);
  return pid;
}

// Waits for the program to end, or to print its address when `address` is given; it is killed
// if it does neither within a generous bound. The status it ended with, if it ended.
std::optional<int> wait_for(pid_t pid, const std::filesystem::path& out, std::string* address = nullptr) {
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (address) {
      *address = loam_core::testing::read_file(out);
      if (address->ends_with("\n")) return std::nullopt;
    }
    if (waited == 6000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

// The loam program started by a user whose threads are all taken (the super-user's limit is not
// enforced, so an ordinary user's rights are taken first, and a copy is run that this user can
// reach): it ends with the reason and exit code 1, no abort, no address printed.
TEST(ThreadLimit, TheProgramStartedWithoutAThreadEndsWithTheReason) {
  const loam_core::testing::ProgramCopy program(LOAM_PROGRAM);
  loam_core::testing::TempDir dir;
  const auto out = dir / "out", err = dir / "err";
  // Below the processes the user has: no thread can start.
  const pid_t pid = start_limited(program.path().string(), loam_core::testing::ordinary_uid(),
                                  loam_core::testing::ordinary_gid(), 1, dir / "home", out, err);
  ASSERT_GT(pid, 0);
  // The program ends at once.
  const int status = *wait_for(pid, out);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  // Its last line; what goes before (a thread left out) depends on the home folder.
  const std::string said = "\n" + loam_core::testing::read_file(err);
  EXPECT_TRUE(said.ends_with("\nunable to create thread with 8MiB stack\n")) << said;
  EXPECT_EQ(loam_core::testing::read_file(out), "");
}

// The loam program under each limit of its user's processes, from none spare to more than it
// needs, run by a user of its own so that no other process counts: a start that prints its
// address answers its page's commands; any other ends with the reason and exit code 1.
TEST(ThreadLimit, AtEveryLimitTheProgramAnswersItsPageOrEndsWithTheReason) {
  const loam_core::testing::ProgramCopy program(LOAM_PROGRAM);
  // A user no account has; one per test process.
  const uid_t uid = 1'900'000'000 + static_cast<uid_t>(::getpid());
  bool served = false;
  for (rlim_t limit = 1; limit <= 12; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " processes");
    loam_core::testing::TempDir dir;
    std::filesystem::permissions(dir.path(), static_cast<std::filesystem::perms>(0711));
    std::filesystem::create_directory(dir / "home");
    ASSERT_EQ(::chown((dir / "home").c_str(), uid, uid), 0);
    const auto out = dir / "out", err = dir / "err";
    const pid_t pid = start_limited(program.path().string(), uid, uid, limit, dir / "home", out, err);
    ASSERT_GT(pid, 0);
    std::string address;
    if (const auto ended = wait_for(pid, out, &address)) {
      EXPECT_TRUE(WIFEXITED(*ended)) << "ended by signal " << (WIFSIGNALED(*ended) ? WTERMSIG(*ended) : 0);
      EXPECT_EQ(WIFEXITED(*ended) ? WEXITSTATUS(*ended) : -1, 1);
      const std::string said = "\n" + loam_core::testing::read_file(err);
      EXPECT_TRUE(said.ends_with("\nunable to create thread with 8MiB stack\n") ||
                  said.ends_with(": Loam couldn't start a thread: Resource temporarily unavailable\n"))
          << said;
      EXPECT_EQ(address, "");
      continue;
    }
    served = true;
    const size_t colon = address.rfind(':'), hash = address.find('#');
    ASSERT_NE(hash, std::string::npos) << address;
    const int port = std::stoi(address.substr(colon + 1));
    const std::string token = address.substr(hash + 1, address.size() - hash - 2);
    {
      PageClient page(port, token, {{"label", "main"}});
      EXPECT_FALSE(page.page().empty());
      for (const char* command : {"app_version", "get_settings", "app_version"}) {
        EXPECT_EQ(page.invoke(command), 204) << command;
        const auto answer = page.answer(page.last_seq(), 60s);
        EXPECT_TRUE(answer) << command;
      }
    }
    ::kill(pid, SIGTERM);
    (void)wait_for(pid, out);
  }
  EXPECT_TRUE(served);
}
#endif

}  // namespace
}  // namespace loam_lib
