#include "core/update/file_program.hpp"

#include "core/macos.hpp"
#include "core/util/durable.hpp"
#include "core/util/paths.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

// @CANNOT@ stands for the errors by which a volume says it cannot F_FULLFSYNC (51 on macOS;
// elsewhere an unknown command, EINVAL).
constexpr std::string_view kProgram = R"PERL(
use strict; use warnings;
use Fcntl qw(:DEFAULT :mode); use IO::Handle; use POSIX (); use Cwd (); use File::Find; use File::Basename;
my @cannot = (@CANNOT@);
my $copy = 'new.app';
sub fail { print STDERR "$_[0]\n"; exit 1; }
sub here { my ($d) = @_; my @s = lstat($d); my $r = Cwd::abs_path($d);
  return () unless @s && S_ISDIR($s[2]) && defined $r && $r eq $d && chdir($d);
  my @c = stat('.'); return @c && $c[0] == $s[0] && $c[1] == $s[1] ? @s : (); }
sub pin { my ($d) = @_; my @s = here($d); fail("$d: not a folder reached without a link") unless @s; return @s; }
# The folder holding both paths pinned, then each folder on the way to the first entered and
# checked in turn, so a link put in a folder's name later cannot turn the rename elsewhere; each
# path's way from the working folder, the second's through folders checked as well.
sub pin_both { my ($x, $y) = @_; my $d = dirname($x);
  $d = dirname($d) until $d eq '/' || index($y, "$d/") == 0; my @top = pin($d);
  my ($from, $to) = map { my $w = $d eq '/' ? substr($_, 1) : substr($_, length($d) + 1); my @parts = split m{/}, $w, -1;
    fail("$_: not a plain path") if !@parts || grep { $_ eq '' || $_ eq '.' || $_ eq '..' } @parts; \@parts } ($x, $y);
  my $at = '.';
  for my $part (@$from[0 .. $#$from - 1]) { my @s = lstat($part);
    fail("$x: reached through a link") unless @s && S_ISDIR($s[2]) && chdir($part);
    my @c = stat('.'); fail("$x: reached through a link") unless @c && $c[0] == $s[0] && $c[1] == $s[1];
    $at = $at eq '.' ? '..' : "$at/.."; }
  my @u = stat($at); fail("$x: moved") unless @u && $u[0] == $top[0] && $u[1] == $top[1];
  for my $part (@$to[0 .. $#$to - 1]) { $at .= "/$part"; my @s = lstat($at);
    fail("$y: reached through a link") unless @s && S_ISDIR($s[2]); }
  return ($from->[-1], "$at/$to->[-1]"); }
sub enter_here { my ($n, $t) = @_; my @s = lstat($n);
  fail("$t: not root's alone") unless @s && S_ISDIR($s[2]) && $s[4] == $> && ($s[2] & 07777) == 0700;
  chdir($n) or fail("$t: $!"); my @c = stat('.');
  fail("$t: changed") unless @c && $c[0] == $s[0] && $c[1] == $s[1]; }
sub enter { my ($t) = @_; pin(dirname($t)); enter_here(basename($t), $t); }
# Gives `seen` each entry under the working folder `at` (whose stat is `here`) with its lstat,
# reading each folder from inside, entered and checked in turn: a link put in a folder's name as
# it is read leads nowhere else. `left`, if given, runs inside each folder once it is read.
sub walk_here { my ($at, $here, $seen, $left) = @_;
  opendir(my $dh, '.') or fail("$at: $!"); my @names = grep { $_ ne '.' && $_ ne '..' } readdir($dh); closedir($dh);
  for my $name (@names) { my @s = lstat($name) or next; $seen->("$at/$name", @s); next unless S_ISDIR($s[2]);
    chdir($name) or fail("$at/$name: $!"); my @c = stat('.');
    fail("$at/$name: changed") unless @c && $c[0] == $s[0] && $c[1] == $s[1];
    walk_here("$at/$name", \@s, $seen, $left); $left->() if $left;
    chdir('..') or fail("$at: $!"); @c = stat('.');
    fail("$at: changed") unless @c && $c[0] == $here->[0] && $c[1] == $here->[1]; } }
sub flush_one { my ($p) = @_;
  sysopen(my $h, $p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or fail("$p: $!");
  my @s = stat($h); fail("$p: not a file or folder") unless @s && (S_ISREG($s[2]) || S_ISDIR($s[2]));
  if (!fcntl($h, 51, 0)) { my $e = "$!"; fail("$p: $e") unless grep { $!{$_} } @cannot; $h->sync or fail("$p: $!"); }
  close($h); }
my ($verb, @a) = @ARGV;
if ($verb eq 'flush' && @a == 1) {
  # From inside each folder, its files first, then the folder, then the folder holding PATH.
  my @d = pin(dirname($a[0])); my @f = lstat(basename($a[0]));
  fail("$a[0]: not a folder") unless @f && S_ISDIR($f[2]) && chdir(basename($a[0]));
  my @c = stat('.'); fail("$a[0]: changed") unless @c && $c[0] == $f[0] && $c[1] == $f[1];
  walk_here($a[0], \@f, sub { flush_one(basename($_[0])) if S_ISREG($_[3]); }, sub { flush_one('.'); });
  flush_one('.'); chdir('..') or fail("$a[0]: $!"); @c = stat('.');
  fail("$a[0]: moved") unless @c && $c[0] == $d[0] && $c[1] == $d[1];
  flush_one('.');
} elsif ($verb eq 'copy' && @a == 4) {
  my ($ditto, $new, $t, $staged_by) = @a; my @f = lstat($new); fail("$new: not a folder") unless @f && S_ISDIR($f[2]);
  # Another owner's bundle at the staged name was put there after Loam staged it.
  fail("$new: not the staged copy") unless $staged_by =~ /^\d+$/ && $f[4] == $staged_by;
  pin(dirname($t)); my $n = basename($t);
  fail("$t: something stands there") if lstat($n) || !$!{ENOENT};
  my $mask = umask(077); mkdir($n, 0700) or fail("$t: $!"); umask($mask); enter_here($n, $t);
  # No access list comes along: one could give the user a write the place's owner never gave.
  system($ditto, '--noacl', $new, $copy) == 0 or fail("$new: the copy failed");
  # The copy keeps each entry's owner: one not the staged bundle's was never the user's to read.
  # A file with more names than the copy holds lives outside it too, and must not take its owner.
  my %names;
  find({ no_chdir => 1, wanted => sub { return if $_ eq $copy; my @s = lstat($_) or fail("$_: $!");
    fail("$new: holds another owner's $_") unless $s[4] == $f[4];
    $names{"$s[0] $s[1]"} = [$s[3], 1 + ($names{"$s[0] $s[1]"}[1] // 0)] unless S_ISDIR($s[2]); } }, $copy);
  fail("$new: holds a file linked from elsewhere") if grep { $_->[0] > $_->[1] } values %names;
} elsif ($verb eq 'check' && @a == 3) {
  my ($codesign, $t, $team) = @a; enter($t);
  system($codesign, '--verify', '--deep', '--strict', $copy) == 0 or fail("$t: the copy's signature does not hold");
  my $pid = open(my $h, '-|') // fail("$t: $!");
  if (!$pid) { open(STDERR, '>&', \*STDOUT) or exit 127; exec($codesign, '-dv', '--verbose=2', $copy); exit 127; }
  my $found = grep { $_ eq "TeamIdentifier=$team\n" } <$h>; close($h);
  fail("$t: the copy is not signed by $team") unless $found;
} elsif ($verb eq 'own' && @a == 3) {
  my ($t, $old, $setid) = @a; my @o = pin($old);
  # The bits each entry of the replaced copy may pass on, read from inside its folders, each
  # pinned in turn, so a folder or link put in a name later gives none; an entry of another
  # owner's gives none either, and no entry passes a set-id bit to a copy no check vouched for.
  my $guarded = S_IWGRP | S_IWOTH | S_ISUID | S_ISGID;
  my $passed = $setid eq 'set-id' ? $guarded : S_IWGRP | S_IWOTH; my %kept = ('' => $o[2] & $passed);
  walk_here('', \@o, sub { my ($p, @b) = @_; $kept{$p} = $b[2] & $passed if !S_ISLNK($b[2]) && $b[4] == $o[4]; });
  enter($t);
  my @n = lstat($copy); fail("$t: no copy") unless @n && S_ISDIR($n[2]);
  find({ no_chdir => 1, wanted => sub { my $p = $_; my @s = lstat($p) or fail("$p: $!");
    my $link = S_ISLNK($s[2]);
    fail("$p: not a file, folder or link") unless $link || S_ISREG($s[2]) || S_ISDIR($s[2]);
    POSIX::lchown($o[4], $o[5], $p) or fail("$p: $!");
    return if $link;
    my $kept = $kept{substr($p, length $copy)} // 0;
    chmod(S_IMODE($s[2]) & ~($guarded & ~$kept), $p) or fail("$p: $!"); } }, $copy);
} elsif ($verb eq 'remove' && @a >= 2) {
  my ($rm, @paths) = @a;
  my $failed = 0;
  for my $p (@paths) { $failed = 1 unless here(dirname($p)) && system($rm, '-rf', '--', basename($p)) == 0; }
  exit $failed;
} elsif ($verb eq 'move' && @a == 2) {
  my ($from, $to) = pin_both(@a); my @s = lstat($from);
  fail("$a[0]: not a folder") unless @s && S_ISDIR($s[2]);
  fail("$a[1]: something stands there") if lstat($to) || !$!{ENOENT};
  rename($from, $to) or fail("$a[0]: $!");
} else { fail("usage: flush|copy|check|own|remove|move"); }
)PERL";

std::string program_text() {
  std::string cannot;
  for (const auto& err : util::kFullFlushCannot) cannot += (cannot.empty() ? "'" : ", '") + std::string(err.name) + "'";
  std::string text(kProgram);
  text.replace(text.find("@CANNOT@"), 8, cannot);
  return text;
}

// The script's own variable, set before use, so nothing from the environment reaches it.
constexpr std::string_view kVariable = "loam_files";

}  // namespace

std::string file_program_definition() {
  static const std::string text = program_text();
  return std::string(kVariable) + "=" + macos::shell_quote(text) + "\n";
}

std::string file_program(std::string_view verb, std::initializer_list<std::filesystem::path> paths) {
  std::string out = util::tool_path(util::tool::perl) + " -e \"$" + std::string(kVariable) + "\" -- " + std::string(verb);
  for (const auto& path : paths) out += " " + macos::shell_quote(util::display(path));
  return out;
}

}  // namespace loam_core::update
