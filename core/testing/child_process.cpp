/*
 * Runs a callback in a forked child whose rights and limits are lowered first, so the test process
 * keeps its own. run_in_child forks, take_rights applies the options inside the child, and the
 * work starts only if nothing was refused. The text comes back with a one-letter prefix that tells
 * a result from a refusal. The list of held descriptors is a static that the child fills in its
 * own memory, so giving them back has an effect only from within the work.
 */
#include "core/testing/child_process.hpp"

#include "core/testing/forked_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace loam_core::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr rlim_t kDescriptors = 256;  // the child's limit when it is to run out of them

// Makes renameat2 with RENAME_NOREPLACE fail with EINVAL for the rest of the child's life.
std::string refuse_rename_without_replacing() {
#if defined(__x86_64__)
  // A filter loads 32-bit words while each system call argument takes 64 bits. The flags are the
  // fifth argument, and x86-64 is little-endian, so their low half starts 4 * 8 = 32 bytes into
  // args.
  constexpr auto flags_low = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);
  // The two numbers ending each jump say how many instructions to skip when the test holds and
  // when it doesn't. A matching processor or call number skips the "allow" below it; a clear flag
  // bit skips the EINVAL answer.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges the kernel takes a filter only after no_new_privs is set, and take_rights
  // may already have given up the super-user's rights.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("can't filter renames: ") + std::strerror(errno);
  }
  return {};
#else
  return "can't filter renames on this processor";
#endif
}

// The descriptors out_of_descriptors took, in the child.
std::vector<int>& taken_descriptors() {
  static std::vector<int> taken;
  return taken;
}

// Takes the rights asked for; the error text when it cannot.
std::string take_rights(const ChildOptions& options) {
  if (options.ordinary_user && ::geteuid() == 0) {
    // The groups must change before the user: after setuid the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      return std::string("can't take the rights of an ordinary user: ") + std::strerror(errno);
    }
  }
  if (options.file_size_limit) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
  }
  if (options.out_of_descriptors) {
    const rlimit limit{kDescriptors, kDescriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit: ") + std::strerror(errno);
    taken_descriptors().reserve(kDescriptors);
    // Descriptors already open count towards the limit: with three open, 253 opens succeed and the
    // next one fails with EMFILE, which the check below expects.
    for (rlim_t n = 0; n < kDescriptors; ++n) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      taken_descriptors().push_back(fd);
    }
    if (errno != EMFILE) return std::string("can't take every descriptor: ") + std::strerror(errno);
  }
  if (options.no_rename_without_replacing) return refuse_rename_without_replacing();
  return {};
}

}  // namespace

void give_back_descriptors(int count) {
  auto& taken = taken_descriptors();
  for (; count > 0 && !taken.empty(); --count) {
    ::close(taken.back());
    taken.pop_back();
  }
}

uid_t ordinary_uid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }
gid_t ordinary_gid() { return ::geteuid() == 0 ? kNobody : ::getegid(); }

Result<std::string> run_in_child(const ChildOptions& options, const std::function<std::string()>& work) {
  // The child's answer starts with one letter: whether it took the rights asked for.
  ForkedChild child([&]() -> std::string {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto refused = take_rights(options);
    return refused.empty() ? "+" + work() : "-" + refused;
  });
  if (child.pid() <= 0) return fail(std::string("fork: ") + std::strerror(errno));
  child.finish();
  const std::string& answer = child.answer();
  // A work that returned "ok" arrives as "+ok" and is handed on as "ok". The end marker is checked
  // too, because a child can fail after part of its answer was sent.
  if (answer.starts_with('+') && !answer.ends_with(kEndedBadly)) return answer.substr(1);
  if (answer.starts_with('-')) return fail(answer.substr(1));
  return fail("the child did not end well");
}

}  // namespace loam_core::testing
