#include "core/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/util/json_file.hpp"
#include "core/util/tools.hpp"

extern char** environ;

namespace loam_core::util {
namespace {

// A write to a closed pipe must give EPIPE, never end the whole program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string system_error(int err) { return os_error_text(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.fd = fds[0];
    write.fd = fds[1];
    return true;
  }
};

// The environment handed to a child: ours with `extra` set over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (!extra.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool holds_nul(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
  auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has(program)) return true;
  for (const auto& a : args) if (has(a)) return true;
  for (const auto& [k, v] : env) if (has(k) || has(v)) return true;
  return false;
}

// Restores default signal handling and an empty mask in the child.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(short extra_flags) {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

constexpr const char* kNulRefused = "an argument holds a NUL byte";

ExitStatus status_of(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.exited = true;
    s.code = WEXITSTATUS(wait_status);
  } else {
    s.exited = false;
    s.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  }
  return s;
}

// Feeds `input` and drains both pipes until all are done.
void pump(int in_fd, std::string_view input, int out_fd, int err_fd, std::string& out, std::string& err) {
  std::size_t written = 0;
  // Our end of the input pipe never blocks, so a child busy writing is always drained.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  char buffer[65536];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in_fd >= 0) { in_slot = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { out_slot = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { err_slot = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int slot, int& fd, std::string& sink) {
      if (slot < 0 || fds[slot].revents == 0) return;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(out_slot, out_fd, out);
    drain(err_slot, err_fd, err);
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t put = ::write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
}

// The kept descriptor and its guard: a program being started holds the guard shared until it has
// started, so the descriptor it was given is neither closed nor replaced meanwhile.
struct Kept {
  std::shared_mutex guard;
  int fd = -1;
};

Kept& kept() {
  static Kept instance;
  return instance;
}

// Starts the child; answers posix_spawn's. With `keep`, the child gets the kept descriptor as
// kKeptDescriptor without close-on-exec: a duplicate onto another number never has the flag, and
// the kept descriptor is never kKeptDescriptor itself.
int start_child(pid_t& pid, const std::string& path, FileActions& fa, const SpawnAttr& attr,
                std::vector<char*>& argv, std::vector<char*>& envp, bool keep) {
  std::shared_lock lock(kept().guard);
  if (keep && kept().fd >= 0) posix_spawn_file_actions_adddup2(&fa.actions, kept().fd, kKeptDescriptor);
  return ::posix_spawn(&pid, path.c_str(), &fa.actions, &attr.attr, argv.data(), envp.data());
}

}  // namespace

void set_kept_descriptor(int fd) {
  std::unique_lock lock(kept().guard);
  kept().fd = fd;
}

std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string name;
  if (const char* abbrev = sigabbrev_np(signal)) name = std::string(" (SIG") + abbrev + ")";
  return "signal: " + std::to_string(signal) + name;
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  if (holds_nul(program, args, options.env)) return fail(kNulRefused);
  ignore_sigpipe();
  const std::string path = tool_path(program);

  Pipe in, out, err;
  if ((options.input && !in.open()) || (!options.inherit_output && (!out.open() || !err.open()))) {
    return fail(system_error(errno));
  }
  FileActions fa;
  if (options.input) {
    posix_spawn_file_actions_adddup2(&fa.actions, in.read.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.inherit_output) {
    posix_spawn_file_actions_adddup2(&fa.actions, out.write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, err.write.fd, STDERR_FILENO);
  }
  SpawnAttr attr(0);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(options.env);
  auto envp = pointers(env_texts);

  pid_t pid = 0;
  const int rc = start_child(pid, path, fa, attr, argv, envp, !options.outlives_work);
  if (rc != 0) return fail(system_error(rc));

  // Our copies of the child's ends must close, or the reads never see the end.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessOutput result;
  const int in_fd = in.write.fd;
  const int out_fd = out.read.fd;
  const int err_fd = err.read.fd;
  in.write.fd = out.read.fd = err.read.fd = -1;  // pump closes them
  pump(in_fd, options.input ? std::string_view(*options.input) : std::string_view{}, out_fd, err_fd,
       result.out, result.err);

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return fail(system_error(errno));
  }
  result.status = status_of(wait_status);
  return result;
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, bool keep,
                            const StartThread& start_reaper) {
  if (holds_nul(program, args, env)) return fail(kNulRefused);
  ignore_sigpipe();
  const std::string path = tool_path(program);
  FileActions fa;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  SpawnAttr attr(POSIX_SPAWN_SETSID);
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = child_environment(env);
  auto envp = pointers(env_texts);
  pid_t pid = 0;
  const int rc = start_child(pid, path, fa, attr, argv, envp, keep);
  if (rc != 0) return fail(system_error(rc));
  // Nobody waits for the child's answer; a reaper keeps it from lingering as a zombie. Without a
  // thread for the reaper the child runs all the same, and once it ends it stays a zombie until
  // Loam ends.
  try {
    start_reaper([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

}  // namespace loam_core::util
