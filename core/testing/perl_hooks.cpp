/*
 * Builds the Perl that tests inject: a module loaded through a wrapper script around the real
 * perl, and a block that forks and gives up root's rights.
 */
#include "core/testing/perl_hooks.hpp"

#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/tools.hpp"

namespace loam_core::testing {

void load_into_perl(FakeTools& tools, std::string_view name, std::string_view text) {
  const auto lib = tools.dir() / "perl-lib";
  const std::string module(name);
  // Perl accepts a module only if its file ends with a true value, hence the closing 1.
  write_file(lib / (module + ".pm"), "package " + module + ";\n" + std::string(text) + "\n1;\n");
  tools.add_script(util::tool::perl, "exec /usr/bin/perl -I " + sh_quote(lib.string()) + " -M" + module + " \"$@\"\n");
}

std::string perl_as_user(std::string_view code) {
  const std::string uid = std::to_string(ordinary_uid());
  const std::string gid = std::to_string(ordinary_gid());
  // Groups are changed before setuid, which takes away the right to change them. Assigning the gid
  // twice to $) also reduces the supplementary groups to that one.
  return "{ require POSIX; my $pid = fork();\n"
         "  if (defined $pid && !$pid) { $) = '" + gid + " " + gid + "'; POSIX::setgid(" + gid + "); POSIX::setuid(" +
         uid + ");\n"
         "    POSIX::_exit(1) if $> == 0 || $< == 0; eval { " + std::string(code) + " }; POSIX::_exit(0); }\n"
         "  waitpid($pid, 0) if $pid; }\n";
}

}  // namespace loam_core::testing
