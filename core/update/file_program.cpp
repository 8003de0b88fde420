/*
 * Makes the shell text that runs one Perl program, which swaps an installed application bundle for
 * a staged copy or settles what a swap cut short left behind. program_text fills the program's two
 * markers, file_program_definition puts the result in a shell variable, and file_program writes a
 * command that expands that variable, so the definition has to run first in the same shell. The
 * program holds its main folders open, knows them by device and inode, and writes each swap to a
 * record on disk before the installed copy moves. That record decides which set-aside folder may
 * be removed.
 */
#include "core/update/file_program.hpp"

#include "core/macos.hpp"
#include "core/util/durable.hpp"
#include "core/util/paths.hpp"
#include "core/util/plist.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

// @CANNOT@ stands for the errors by which a volume says it cannot F_FULLFSYNC (51 on macOS;
// elsewhere an unknown command, EINVAL).
constexpr std::string_view kProgram = R"PERL(
use strict; use warnings;
use Fcntl qw(:DEFAULT :mode :flock); use IO::Handle; use POSIX (); use Cwd (); use File::Basename; use File::Find; use Digest::SHA ();
my @cannot = (@CANNOT@);
# The most an Info.plist may hold.
my $PLIST_MAX = @PLIST_MAX@;
# How a step ends: the copy failed with the installed copy in its place; the installed copy could
# not be moved aside; it could not be put back.
my ($COPY_FAILED, $NOT_ASIDE, $NOT_PUT_BACK) = (1, 2, 3);
# In root's temporary folder: the new copy, the files of the installed copy's signature, and
# root's record of its steps at the place (a line naming the place and its folder by inode, then
# "{INODE put in} {INODE moved aside}" a step).
my ($COPY, $SIGNATURE, $RECORD) = ('new.app', 'old.app', 'moved');
my ($OPEN, $SETID) = (S_IWGRP | S_IWOTH, S_ISUID | S_ISGID); my $GUARDED = $OPEN | $SETID;
# The place's name, the steps root's record shows finished ("{INODE put in} {INODE moved aside}"),
# and the set-id files of a folder being removed whose bits could not be taken ("DEVICE:INODE").
my ($place_name, %finished, %armed);
# Root's temporary folder while it stands: its handle, stat and name, its folder's handle and stat,
# and the lock that marks it as a living step's.
my $temp;
# How the step ends if it stops now: the copy failed until the installed copy is aside, then it
# was not put back, and once the copy is in, whatever comes after, it went in.
my $ending = $COPY_FAILED;

# Ends the program with `code`, `message` on standard error; root's temporary folder goes.
sub leave { my ($code, $message) = @_; print STDERR "$message\n" if defined $message;
  $code = 0 if $ending == 0; remove_temp() if $temp; exit $code; }
sub fail { leave($_[1] // $ending, $_[0]); }

# Whether two stats are of one file.
sub same { my ($x, $y) = @_; return @$x && @$y && $x->[0] == $y->[0] && $x->[1] == $y->[1]; }

# Whether a stat is of the file Loam wrote down as "DEVICE:INODE[:OWNER]".
sub is_id { my ($id, @s) = @_; my ($dev, $ino, $uid) = $id =~ /^(\d+):(\d+)(?::(\d+))?$/ or return 0;
  return @s && $s[0] == $dev && $s[1] == $ino && (!defined $uid || $s[4] == $uid); }

# Goes back into the folder held by handle `h` (with none, up from a folder entered in it),
# checking it is the folder of stat `s`.
sub back { my ($h, $s) = @_; return 0 unless defined $h ? chdir($h) : chdir('..'); my @c = stat('.'); return same($s, \@c); }
sub back_or_fail { back(@_) or fail("a folder held changed", $_[2]); }

# Enters the folder named `n` in the working folder (held by `ph`, of stat `ps`), never through a
# link, and holds it: its handle and lstat; nothing, back in the working folder, when it is not one.
sub enter { my ($n, $ph, $ps) = @_; my @s = lstat($n);
  return () unless @s && S_ISDIR($s[2]) && chdir($n);
  my @c = stat('.'); if (!same(\@s, \@c)) { back_or_fail($ph, $ps); return (); }
  opendir(my $h, '.') or do { back_or_fail($ph, $ps); return (); }; return ($h, @s); }

# Enters the folder at the absolute path `d`, reached without a link on the way, and holds it.
sub pin { my ($d) = @_; my @s = lstat($d); my $r = Cwd::abs_path($d);
  fail("$d: not a folder reached without a link") unless @s && S_ISDIR($s[2]) && defined $r && $r eq $d && chdir($d);
  my @c = stat('.'); fail("$d: changed") unless same(\@s, \@c); opendir(my $h, '.') or fail("$d: $!"); return ($h, @s); }

# The names in the working folder.
sub names { opendir(my $dh, '.') or return; my @n = grep { $_ ne '.' && $_ ne '..' } readdir($dh); closedir($dh); return @n; }

# Calls `seen` with each entry under the working folder (held by `h`, of stat `s`): its path from
# `at` and its lstat, in the folder holding it; then `left` inside each folder once it is read.
# Each folder is read from inside, entered and checked in turn, but one on another volume, or one
# `into` (given its path and lstat) passes over; only the top one is held.
sub walk { my ($at, $h, $s, $seen, $left, $into) = @_;
  for my $name (names()) { my @e = lstat($name) or next; $seen->("$at/$name", @e);
    next unless S_ISDIR($e[2]) && $e[0] == $s->[0] && (!$into || $into->("$at/$name", @e));
    my ($eh, @es) = enter($name, $h, $s); fail("$at/$name: changed") unless $eh; closedir($eh);
    walk("$at/$name", undef, \@es, $seen, $left, $into); $left->() if $left; back_or_fail($h, $s); } }

# Takes the set-id bits from the file `name` (of lstat `e`) in the working folder through a handle
# checked to be that very file: no other name of it keeps them. False when they stay.
sub disarm { my ($name, @e) = @_;
  sysopen(my $f, $name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or return 0; my @f = stat($f);
  return same(\@f, \@e) && chmod(S_IMODE($f[2]) & ~$SETID, $f); }

# Takes the set-id bits from each file of the folder held (by `h`, of stat `s`) its owner alone
# could have put there as it is first found, before anything of the folder goes, so a removal that
# stops half-way leaves none; a file whose bits stay is kept by `empty`.
sub disarm_all { my ($h, $s) = @_; %armed = ();
  owners_entries($h, $s, sub { my ($p, $closed, @e) = @_;
    $armed{"$e[0]:$e[1]"} = 1 if S_ISREG($e[2]) && $closed && $e[2] & $SETID && !disarm(basename($p), @e); }); }

# Empties the working folder (held by `h`, of stat `s`) from inside, each folder entered and
# checked in turn, all but the entry at the relative path `keep`; true when all else went. Only
# the top folder is held: a tree of any depth goes with a handful of descriptors.
sub empty { my ($h, $s, $keep) = @_; my $all = 1;
  for my $name (names()) { next if defined $keep && $name eq $keep; my @e = lstat($name) or next;
    if (!S_ISDIR($e[2])) { !$armed{"$e[0]:$e[1]"} && unlink($name) or $all = 0; next; }
    my $inner = defined $keep && index($keep, "$name/") == 0 ? substr($keep, length($name) + 1) : undef;
    my ($eh, @es) = $e[0] == $s->[0] ? enter($name, $h, $s) : (); if (!$eh) { $all = 0; next; } closedir($eh);
    empty(undef, \@es, $inner) or $all = 0; back_or_fail($h, $s);
    rmdir($name) or defined $inner or $all = 0; }
  return $all; }

# Removes the folder held by `h` (of stat `s`), named `name` in the folder held by `ph`: closed to
# all but its owner first (close_here), the bits of its set-id files next (disarm_all), then its
# entries from inside, on its own volume only, a bundle's Info.plist last and only once all else
# went, so a cut, or what it may not remove, leaves what still reads as the application or empty
# folders; then its name, while that is still this folder.
sub remove_held { my ($h, $s, $name, $ph, $ps) = @_; my $all = 0;
  if (back($h, $s)) { close_here(); disarm_all($h, $s); $all = empty($h, $s, 'Contents/Info.plist') && empty($h, $s); }
  back_or_fail($ph, $ps); my @now = lstat($name); return $all && same(\@now, $s) && rmdir($name); }

# Root's temporary folder goes as the program ends, once the place's folder is on the disk; while a
# folder its record names stands beside the place, all of it but the record. One holding what no
# step makes there stays, but for a record that names nothing beside the place any more.
sub remove_temp { my ($h, $s, $name, $ph, $ps) = @$temp; $temp = undef; back_or_fail($ph, $ps);
  my $keep = moved_beside($ph, $ps) || (%finished && defined flush_error('.'));
  my $ours = back($h, $s) && !grep { $_ ne $COPY && $_ ne $SIGNATURE && $_ ne $RECORD } names();
  if ($keep) { empty($h, $s, $RECORD) if $ours; } elsif (!$ours) { unlink($RECORD) if back($h, $s); }
  back_or_fail($ph, $ps); remove_held($h, $s, $name, $ph, $ps) if $ours && !$keep; }

# Locks the working folder as a living step's own; nothing when another living step holds it.
sub lock_here { my $l; sysopen($l, '.', O_RDONLY) && flock($l, LOCK_EX | LOCK_NB) or return; return $l; }

# Holds root's own temporary folder `name` of the place in the working folder (held by `ph`, of stat
# `ps`) where one stands, root's alone and no living step's, with what its record says root moved;
# it goes or stays as the program ends (remove_temp). A folder a living step holds ends the program.
sub hold_temp { my ($name, $ph, $ps) = @_; my @s = lstat($name);
  return unless @s && S_ISDIR($s[2]) && $s[4] == $> && ($s[2] & 07777) == 0700;
  my ($h, @hs) = enter($name, $ph, $ps); return unless $h;
  if ($hs[4] == $> && ($hs[2] & 07777) == 0700) {
    my $lock = lock_here() or fail("$name: another step's"); read_record($ps); $temp = [$h, \@hs, $name, $ph, $ps, $lock]; }
  back_or_fail($ph, $ps); }

# The first line of root's record of the place in the folder of stat `ps`: the place's name, and
# its folder by inode.
sub record_head { my ($ps) = @_; return unpack('H*', $place_name) . " $ps->[1]\n"; }

# Reads root's record in the working folder, root's temporary folder: the steps it shows finished,
# when it is root's own file, of this place in the folder of stat `ps`. Only whole lines count.
sub read_record { my ($ps) = @_; my @r = lstat($RECORD);
  return unless @r && S_ISREG($r[2]) && $r[4] == $> && $r[3] == 1 && !($r[2] & $OPEN);
  sysopen(my $f, $RECORD, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or return; my @f = stat($f); return unless same(\@f, \@r);
  my $text = bounded_text($f) // return; my $head = record_head($ps);
  return unless substr($text, 0, length $head) eq $head;
  my $steps = substr($text, length $head); $finished{"$1 $2"} = 1 while $steps =~ /^(\d+) (\d+)\n/mg; }

# Root's one rule for what it may remove beside the place: only the folder of stat `aside` that
# its record says it moved out of the place to put in the folder of stat `placed`, while that very
# folder stands in the place. What it puts back into the place, it may put back freely
# (may_put_back).
sub may_remove { my ($placed, $aside) = @_;
  return @$placed && @$aside && S_ISDIR($placed->[2]) && S_ISDIR($aside->[2]) && $finished{"$placed->[1] $aside->[1]"}; }

# Whether a folder root's record says it moved aside stands at one of the place's hidden sibling
# names in the working folder, the place's folder (held by `ph`, of stat `ps`), where it stays that
# very folder until root comes back: only root may change the place's folder, or the folder holds
# something and only its owner may change it. One that another could empty and remove might give
# its inode to a folder made later, which the record would then name.
sub moved_beside { my ($ph, $ps) = @_; my $sibling = qr/^\.\Q$place_name\E\.loam-(?:old(?:-\d+)?|new)$/;
  my %aside = map { (split / /)[1] => 1 } keys %finished; my $closed = $ps->[4] == $> && !($ps->[2] & $OPEN);
  return scalar grep { my @s = lstat($_);
    /$sibling/ && @s && S_ISDIR($s[2]) && $aside{$s[1]} && ($closed || holds_closed($_, \@s, $ph, $ps)) } names(); }

# Whether the folder `name` (of lstat `s`) in the working folder (held by `ph`, of stat `ps`) holds
# something and only its owner may change it, then back in the working folder.
sub holds_closed { my ($name, $s, $ph, $ps) = @_; my ($h, @e) = enter($name, $ph, $ps); return 0 unless $h;
  my $full = same(\@e, $s) && !($e[2] & $OPEN) && names(); back_or_fail($ph, $ps); return $full; }

# Closes the working folder to all but its owner: no one else may empty it or remove it, and so
# free its inode for another folder, while root's record names it.
sub close_here { my @c = stat('.'); chmod(S_IMODE($c[2]) & ~$OPEN, '.') if @c && $c[2] & $OPEN; }

# Adds to root's record in its temporary folder (held by `th`) that root puts the folder of stat
# `placed` into the place once it moved the folder of stat `aside` out of it, then puts the record,
# its folder and the place's folder (held by `ph`) on the disk, before the place changes: a cut at
# any later instant leaves the record of the step. Gives the record's length before, for
# drop_step; back in the place's folder.
sub record_step { my ($th, $ts, $ph, $ps, $placed, $aside) = @_; back_or_fail($th, $ts); my @r = lstat($RECORD);
  my $line = (@r ? '' : record_head($ps)) . "$placed->[1] $aside->[1]\n";
  sysopen(my $f, $RECORD, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600) or fail("$RECORD: $!");
  my $before = (stat($f))[7];
  (syswrite($f, $line) // -1) == length $line && close($f) or fail("$RECORD: $!");
  flush_one($RECORD); flush_one('.'); back_or_fail($ph, $ps); flush_one('.');
  $finished{"$placed->[1] $aside->[1]"} = 1; return $before; }

# Takes back the step record_step added at length `before`, whose copy did not go in, and puts the
# record on the disk again: a line whose rename failed never stays. Back in the place's folder.
sub drop_step { my ($th, $ts, $ph, $ps, $before, $placed, $aside) = @_; delete $finished{"$placed->[1] $aside->[1]"};
  back_or_fail($th, $ts); my $f;
  my $dropped = $before ? sysopen($f, $RECORD, O_WRONLY | O_NOFOLLOW) && truncate($f, $before) && close($f) : unlink($RECORD);
  my $error = !$dropped ? "$RECORD: $!" : ($before ? flush_error($RECORD) : undef) // flush_error('.');
  print STDERR "$error\n" if defined $error; back_or_fail($ph, $ps); }

# Makes root's temporary folder `name` in the working folder (held by `ph`), enters, holds and locks
# it: a new, empty folder only root can enter, removed when the program ends. One an earlier step
# left goes first, but for a record of what stands beside the place.
sub make_temp { my ($name, $ph, $ps) = @_;
  hold_temp($name, $ph, $ps); remove_temp() if $temp; %finished = ();
  my @there = lstat($name); fail("$name: something else stands there") if @there || !$!{ENOENT};
  my $mask = umask(077); my $made = mkdir($name, 0700); umask($mask); fail("$name: $!") unless $made;
  my ($h, @s) = enter($name, $ph, $ps);
  fail("$name: changed") unless $h && $s[4] == $> && ($s[2] & 07777) == 0700 && !names();
  my $lock = lock_here() or fail("$name: another step's"); $temp = [$h, \@s, $name, $ph, $ps, $lock]; return ($h, @s); }

# Flushes a file or folder in the working folder to the disk: F_FULLFSYNC, fsync where the volume
# cannot; never opens what is not a plain file or folder. The error, or nothing once it is there.
sub flush_error { my ($p) = @_;
  sysopen(my $f, $p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or return "$p: $!";
  my @s = stat($f); return "$p: not a file or folder" unless @s && (S_ISREG($s[2]) || S_ISDIR($s[2]));
  if (!fcntl($f, 51, 0)) { my $e = "$!"; return "$p: $e" unless grep { $!{$_} } @cannot; $f->sync or return "$p: $!"; }
  close($f); return; }
sub flush_one { my $e = flush_error(@_); fail($e) if defined $e; }

# What `codesign -dv` says of the bundle `path` in the working folder: its CDHash and TeamIdentifier.
sub signature { my ($codesign, $path) = @_; my %said;
  my $pid = open(my $out, '-|') // fail("codesign: $!");
  if (!$pid) { open(STDERR, '>&', \*STDOUT) or POSIX::_exit(127); exec($codesign, '-dv', '--verbose=2', $path) or POSIX::_exit(127); }
  while (my $line = <$out>) { $said{$1} = $2 if $line =~ /^(CDHash|TeamIdentifier)=(\S+)$/; } close($out);
  delete $said{TeamIdentifier} if ($said{TeamIdentifier} // '') eq 'not set'; return %said; }

# Enters the installed copy `name`, the folder Loam read (`id`), and holds it; reads from inside
# each of its folders the bits each entry may pass on, only of entries its owner alone could have
# put there, set-id bits only of those no one else may write either; and holds open the files its
# signature is read from.
sub read_installed { my ($name, $id, $ph, $ps) = @_;
  my ($h, @o) = enter($name, $ph, $ps); fail("$name: not a folder reached without a link", $NOT_ASIDE) unless $h;
  fail("$name: not the copy Loam read", $NOT_ASIDE) unless is_id($id, @o);
  my %bits = ('' => $o[2] & ($o[2] & $OPEN ? $OPEN : $GUARDED));
  owners_entries($h, \@o, sub { my ($p, $closed, @e) = @_; $bits{$p} = $e[2] & ($closed ? $GUARDED : $OPEN); });
  my $held = signature_files($h, \@o); back_or_fail($ph, $ps); return ($h, \@o, \%bits, $held); }

# Calls `seen` in the folder holding it with each entry under the copy held (by `h`, of stat `s`)
# as the working folder that its owner alone could have put there (its owner's, not a link, in
# folders of its owner's no one else may write): its path from the copy, whether no one else may
# write it either, and its lstat. It enters only those folders, so no one else can move one while
# it is read.
sub owners_entries { my ($h, $s, $seen) = @_; my %closed = ('' => !($s->[2] & $OPEN));
  walk('', $h, $s, sub { my ($p, @e) = @_; return unless $closed{$p =~ s{/[^/]*$}{}r} && !S_ISLNK($e[2]) && $e[4] == $s->[4];
    my $closed = !($e[2] & $OPEN); $closed{$p} = S_ISDIR($e[2]) && $closed; $seen->($p, $closed, @e); }, undef,
    sub { $closed{$_[0]} }); }

# Opens the file at the relative path `p` in the copy held (by `h`, of stat `s`) while it and every
# folder above it in the copy are the copy owner's and closed to group and other writes: what its
# owner alone could have written. Its handle; 0 when it is there but not such a file; nothing when
# it is not there. Back in the copy.
sub trusted_file { my ($h, $s, $p) = @_; my $own = sub { $_[4] == $s->[4] && !($_[2] & $OPEN) };
  my @parts = split m{/}, $p; my $file = pop @parts; my ($at, $r) = ($s, $own->(@$s) ? 1 : 0); back_or_fail($h, $s);
  for my $part (@parts) { last unless $r; my @e = lstat($part); if (!@e) { $r = $!{ENOENT} ? undef : 0; last; }
    my ($eh, @es) = enter($part, $at == $s ? $h : undef, $at); $r = $eh && $own->(@es) ? 1 : 0; $at = \@es; }
  if ($r) { my @e = lstat($file); my $f;
    $r = !@e && $!{ENOENT} ? undef : @e && S_ISREG($e[2]) && $own->(@e) && sysopen($f, $file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
         && same([stat($f)], \@e) ? $f : 0; }
  back_or_fail($h, $s); return $r; }

# The files the installed copy held (by `h`, of stat `s`) is read as signed from, each held open:
# its Info.plist, the executable that names and its seal; none when one of them is there but its
# owner alone could not have written it.
sub signature_files { my ($h, $s) = @_; my $info = trusted_file($h, $s, 'Contents/Info.plist'); return [] unless $info;
  my $text = bounded_text($info); my $exe = defined $text ? plist_value($text, 'CFBundleExecutable') : undef;
  my @held = (['/Contents/Info.plist', $info]);
  for my $p ((defined $exe && $exe =~ m{^[^/]+$} && $exe !~ /^\.\.?$/ ? "Contents/MacOS/$exe" : ()),
             'Contents/_CodeSignature/CodeResources') {
    my $f = trusted_file($h, $s, $p); return [] if defined $f && !$f; push @held, ["/$p", $f] if $f; }
  return \@held; }

# The developer the installed copy's signature names, read from the files held open, copied into
# the working folder, where only root can enter; none where it names none.
sub installed_team { my ($codesign, $held) = @_;
  return undef unless grep { $_->[0] eq '/Contents/Info.plist' } @$held;
  for my $file (@$held) { my ($path, $in) = @$file; my $to = "$SIGNATURE$path"; my $folder = '';
    for my $part (split m{/}, dirname($to)) { $folder .= ($folder eq '' ? '' : '/') . $part; mkdir($folder, 0700) or $!{EEXIST} or fail("$folder: $!"); }
    sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or fail("$to: $!");
    sysseek($in, 0, 0) or fail("$path: $!"); my $buffer;
    while (my $n = sysread($in, $buffer, 1 << 20)) { syswrite($out, $buffer) == $n or fail("$to: $!"); }
    close($out) or fail("$to: $!"); }
  my %said = signature($codesign, $SIGNATURE); return $said{TeamIdentifier}; }

# Copies the staged bundle, the very folder Loam wrote down, into the working folder without
# access lists. Every entry copied must be of the staged bundle's owner, so root reads nothing the
# user could not, and no file may have a name outside the copy.
sub copy_staged { my ($ditto, $staged, $id) = @_; my @f = lstat($staged);
  fail("$staged: not the bundle Loam staged") unless @f && S_ISDIR($f[2]) && is_id($id, @f);
  system($ditto, '--noacl', $staged, $COPY) == 0 or fail("$staged: the copy failed");
  my @after = lstat($staged); fail("$staged: changed as it was copied") unless same(\@f, \@after);
  my %names;
  find({ no_chdir => 1, wanted => sub { return if $_ eq $COPY; my @s = lstat($_) or fail("$_: $!");
    fail("$staged: holds another owner's $_") unless $s[4] == $f[4];
    $names{"$s[0] $s[1]"} = [$s[3], 1 + ($names{"$s[0] $s[1]"}[1] // 0)] unless S_ISDIR($s[2]); } }, $COPY);
  fail("$staged: holds a file linked from elsewhere") if grep { $_->[0] > $_->[1] } values %names; }

# Whether the copy, of Info.plist `info`, is the bundle Loam verified (the Info.plist Loam checked
# and, where it is signed, its code directory hash with a signature that holds) and, where the
# installed copy names a developer, signed by that developer: then set-id bits may pass on.
sub check_copy { my ($codesign, $identity, $team, $info) = @_;
  my ($cdhash, $plist) = $identity =~ /^(?:cdhash:([0-9a-f]+) )?plist:([0-9a-f]+)$/ or fail("no identity of the staged bundle");
  # The Info.plist first: nothing runs on a copy that is not the one Loam checked.
  fail("the copy has no Info.plist") unless defined $info;
  fail("the copy is not the bundle Loam verified") unless Digest::SHA->new(256)->add($info)->hexdigest eq $plist;
  my %said = signature($codesign, $COPY);
  if (defined $cdhash || defined $team) {
    system($codesign, '--verify', '--deep', '--strict', $COPY) == 0 or fail("the copy's signature does not hold"); }
  fail("the copy is not the bundle Loam verified") if defined $cdhash && lc($said{CDHash} // '') ne $cdhash;
  return 0 unless defined $team;
  fail("the copy is not signed by $team") unless ($said{TeamIdentifier} // '') eq $team; return 1; }

# Gives every entry of the copy (links themselves) the owner and group of the installed copy of
# stat `o`, and takes from it every group or other write and set-id bit the same entry of the
# installed copy did not have, every set-id bit unless `setid`.
sub own_copy { my ($o, $bits, $setid) = @_; my $passed = $setid ? $GUARDED : S_IWGRP | S_IWOTH;
  find({ no_chdir => 1, wanted => sub { my $p = $_; my @s = lstat($p) or fail("$p: $!"); my $link = S_ISLNK($s[2]);
    fail("$p: not a file, folder or link") unless $link || S_ISREG($s[2]) || S_ISDIR($s[2]);
    POSIX::lchown($o->[4], $o->[5], $p) or fail("$p: $!"); return if $link;
    my $kept = ($bits->{substr($p, length $COPY)} // 0) & $passed;
    chmod(S_IMODE($s[2]) & ~($GUARDED & ~$kept), $p) or fail("$p: $!"); } }, $COPY); }

# Flushes every file and folder of the copy, then the working folder (held by `h`), each folder
# from inside.
sub flush_copy { my ($h, $s) = @_; my ($ch, @c) = enter($COPY, $h, $s); fail("$COPY: changed") unless $ch;
  walk($COPY, $ch, \@c, sub { flush_one(basename($_[0])) if S_ISREG($_[3]); }, sub { flush_one('.'); });
  flush_one('.'); back_or_fail($h, $s); flush_one('.'); }

# Renames the entry of stat `s` from `from` to `to` in the working folder, where nothing stands;
# false, nothing moved, when `from` is no longer that entry.
sub rename_checked { my ($from, $to, $s) = @_; my @now = lstat($from); my @there = lstat($to);
  return 0 unless same(\@now, $s) && !@there && $!{ENOENT} && rename($from, $to);
  @now = lstat($to); return 1 if same(\@now, $s);
  # Another entry took the name at the last instant: it goes back.
  rename($to, $from); return 0; }

# The installed copy, held as `o`, goes back from `aside` into `name`, then the step ends: the copy
# failed with the old one in its place, or it could not be put back.
sub put_back { my ($name, $aside, $o, $why) = @_;
  fail($why, rename_checked($aside, $name, $o) ? $COPY_FAILED : $NOT_PUT_BACK); }

# The bundle id the text of an Info.plist names, in XML or binary form: '' when it names none,
# nothing when it names one that cannot be read.
sub plist_id { return plist_value($_[0], 'CFBundleIdentifier'); }

# The text the Info.plist text `t` gives for `key`, the same way.
sub plist_value { my ($t, $key) = @_; return '' if index($t, $key) < 0;
  if (substr($t, 0, 8) ne 'bplist00') { return $t =~ m{<key>\Q$key\E</key>\s*<string>([^<]*)</string>} ? $1 : undef; }
  return undef if length($t) < 40;
  my ($size, $ref, $count, $top, $table) = unpack('x6 C C Q> Q> Q>', substr($t, -32)); return undef unless $size && $ref;
  # The number of `n` bytes at `at`; object `i`'s kind, count and where its contents start; object `i` as text.
  my $uint = sub { my ($at, $n) = @_; return undef if $n < 1 || $n > 8 || $at + $n > length $t;
    my $v = 0; $v = $v * 256 + ord(substr($t, $at + $_, 1)) for 0 .. $n - 1; return $v; };
  my $object = sub { my ($i) = @_; return unless defined $i && $i < $count; my $at = $uint->($table + $i * $size, $size);
    return unless defined $at && $at + 1 < length $t; my ($m, $w) = unpack('C C', substr($t, $at, 2));
    return ($m >> 4, $m & 15, $at + 1) if ($m & 15) != 15; return unless $w >> 4 == 1;
    return ($m >> 4, $uint->($at + 2, 1 << ($w & 15)), $at + 2 + (1 << ($w & 15))); };
  my $text = sub { my ($kind, $n, $at) = $object->($_[0]); return unless defined $n;
    return substr($t, $at, $n) if $kind == 5 && $at + $n <= length $t;
    return join('', map { chr } unpack('n*', substr($t, $at, 2 * $n))) if $kind == 6 && $at + 2 * $n <= length $t; return; };
  my ($kind, $n, $at) = $object->($top); return undef unless defined $n && $kind == 13 && $at + 2 * $n * $ref <= length $t;
  for my $i (0 .. $n - 1) { next unless ($text->($uint->($at + $i * $ref, $ref)) // '') eq $key;
    return scalar $text->($uint->($at + ($n + $i) * $ref, $ref)); }
  return undef; }

# The text of the plain file at `path` from the working folder, no bigger than an Info.plist may be,
# while it is the file of stat `want` when one is given; nothing otherwise.
sub plist_text { my ($path, $want) = @_; sysopen(my $f, $path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or return undef;
  my @f = stat($f); return undef unless @f && S_ISREG($f[2]) && (!$want || same(\@f, $want)); return bounded_text($f); }

# The text of the file open as `f`, from its start, no bigger than an Info.plist may be; nothing otherwise.
sub bounded_text { my ($f) = @_; my ($text, $n) = ('', 1); sysseek($f, 0, 0) or return undef;
  $n = sysread($f, $text, $PLIST_MAX + 1 - length $text, length $text) while $n && length $text <= $PLIST_MAX;
  return defined $n && length $text <= $PLIST_MAX ? $text : undef; }

# The bundle id the copy held as the working folder (by `h`, of stat `s`) names in its
# Contents/Info.plist, read only through its owner's entries that others than its group cannot
# write (its group could change or remove the copy anyway): '' when it names none, nothing when it
# cannot be read.
sub copy_id { my ($h, $s) = @_; my $open = S_IWOTH; return undef if $s->[2] & $open;
  my ($ch, @c) = enter('Contents', $h, $s); return undef unless $ch; my $id; my @i = lstat('Info.plist');
  if (!($c[2] & $open) && $c[4] == $s->[4] && @i && S_ISREG($i[2]) && $i[4] == $s->[4] && !($i[2] & $open)) {
    my $text = plist_text('Info.plist', \@i); $id = plist_id($text) if defined $text; }
  back_or_fail($h, $s); return $id; }

# The text of the copy's Contents/Info.plist, read from inside the copy in the working folder (held
# by `th`), each folder entered without a link; nothing when there is none.
sub copy_plist { my ($th, $ts) = @_; my ($ch, @c) = enter($COPY, $th, $ts); return undef unless $ch;
  my ($nh) = enter('Contents', $ch, \@c); my $text = $nh ? plist_text('Info.plist') : undef; back_or_fail($th, $ts); return $text; }

# Whether the installed copy held (by `h`, of stat `s`) is a copy of the application whose
# Info.plist is `info`, as root reads it, then back in the working folder (held by `th`).
sub same_application { my ($h, $s, $info, $th, $ts) = @_; my $app = defined $info ? plist_id($info) : undef;
  back_or_fail($h, $s); my $id = copy_id($h, $s); back_or_fail($th, $ts);
  return defined $app && $app ne '' && defined $id && $id eq $app; }

# replace DITTO CODESIGN PLACE PLACE_ID ASIDE STAGED STAGED_ID IDENTITY: the whole step, top to bottom.
sub replace { my ($ditto, $codesign, $place, $place_id, $aside, $staged, $staged_id, $identity) = @_;
  my ($name, $aname) = (basename($place), basename($aside));
  fail("$aside: not beside $place") unless dirname($aside) eq dirname($place) && $aname =~ /^\.\Q$name\E\.loam-old(?:-\d+)?$/;
  # The place's folder, held from here on: every name below is looked up in it.
  $place_name = $name; my ($P, @p) = pin(dirname($place));
  # The installed copy Loam read, held: its owner, the bits it passes on and its signature are read now.
  my ($O, $o, $bits, $held) = read_installed($name, $place_id, $P, \@p);
  # A folder only root can enter, made and held; one an earlier step left is removed first.
  my ($T, @t) = make_temp(".$name.loam-tmp", $P, \@p);
  # The developer the copy must carry, as the installed copy held names it.
  my $team = installed_team($codesign, $held);
  # The staged bundle Loam wrote down, copied where only root can enter, then checked there.
  copy_staged($ditto, $staged, $staged_id);
  my $info = copy_plist($T, \@t);
  my $setid = check_copy($codesign, $identity, $team, $info);
  # Only a copy of that application is replaced: what stands in the place may be another.
  same_application($O, $o, $info, $T, \@t) or fail("$place: not a copy of the application", $NOT_ASIDE);
  own_copy($o, $bits, $setid);
  flush_copy($T, \@t); my @copy = lstat($COPY);
  # Root's record of the step is on the disk before the place changes, and taken back when the
  # copy does not go in.
  my $before = record_step($T, \@t, $P, \@p, \@copy, $o);
  # The place changes by two renames: the installed copy aside, then the copy in from the folder
  # it was made in; when the copy cannot go in, the installed copy goes back.
  if (!rename_checked($name, $aname, $o)) {
    drop_step($T, \@t, $P, \@p, $before, \@copy, $o); fail("$place: could not be moved aside", $NOT_ASIDE); }
  $ending = $NOT_PUT_BACK;
  my $in = back($T, \@t) && do { my @up = stat('..'); same(\@up, \@p) && rename($COPY, "../$name") };
  back_or_fail($P, \@p); my @now = lstat($name);
  if (!$in || !same(\@now, \@copy)) {
    drop_step($T, \@t, $P, \@p, $before, \@copy, $o); put_back($name, $aname, $o, "$place: the copy did not go in"); }
  $ending = 0; flush_error('.');
  # The replaced copy, held since the start, is removed from inside, the bits of its set-id files
  # first; then the temporary folder.
  remove_held($O, $o, $aname, $P, \@p);
  leave(0); }

# The bundle id the copy `name` in the working folder (held by `ph`) names, while it is the folder of stat `want`.
sub id_of { my ($name, $want, $ph, $ps) = @_; my ($h, @s) = enter($name, $ph, $ps); return undef unless $h;
  my $id = same(\@s, $want) ? copy_id($h, \@s) : undef; back_or_fail($ph, $ps); return $id; }

# Enters the folder `name` in the working folder (held by `ph`) and holds it while it is the folder
# of stat `want` and a copy of the application `app` or what a cut left of one (its Info.plist
# names `app`, or it holds no file: root's removals take the Info.plist last, so a folder whose
# Info.plist names no bundle id is never one); nothing, back in the working folder, when not.
sub enter_copy { my ($name, $want, $app, $ph, $ps) = @_; return () unless defined $app && $app ne '';
  my ($h, @s) = enter($name, $ph, $ps); return () unless $h; my $ours = same(\@s, $want);
  my $id = $ours ? copy_id($h, \@s) : undef;
  if ($ours && !(defined $id && $id eq $app)) { walk('', $h, \@s, sub { $ours = 0 unless S_ISDIR($_[3]) }); }
  back_or_fail($ph, $ps); return $ours ? ($h, @s) : (); }

# Whether the folder held (by `h`, of stat `s`) holds no file but its Contents/Info.plist, what a
# cut of a copy may leave, then back in the working folder (held by `ph`).
sub bare { my ($h, $s, $ph, $ps) = @_; my $bare = back($h, $s);
  walk('', $h, $s, sub { $bare = 0 unless S_ISDIR($_[3]) || $_[0] eq '/Contents/Info.plist' }) if $bare;
  back_or_fail($ph, $ps); return $bare; }

# Whether root may put the copy of stat `s`, of the application `app`, into the place `name` in the
# working folder (held by `ph`): nothing stands there, or only what a cut left of a copy, the folder
# Loam read there (`broken_id`), of that copy's owner, holding no file but an Info.plist that names
# that application, or no file at all. That folder, held, when one stands there; false when root
# may not.
sub may_put_back { my ($name, $s, $app, $broken_id, $ph, $ps) = @_; return 0 unless defined $app && $app ne '';
  my @b = lstat($name); return [] if !@b && $!{ENOENT};
  my ($bh, @bs) = enter_copy($name, \@b, $app, $ph, $ps);
  return $bh && is_id($broken_id, @b) && $b[4] == $s->[4] && bare($bh, \@bs, $ph, $ps) ? [$bh, @bs] : 0; }

# settle PLACE SOURCE SOURCE_ID OTHER BROKEN_ID [SIBLING SIBLING_ID]...: what a cut left at a place.
sub settle { my ($place, $source, $source_id, $other, $broken_id, @siblings) = @_;
  my $name = basename($place); my $sibling = qr/^\.\Q$name\E\.loam-(?:old(?:-\d+)?|new)$/;
  for my $path (grep { $_ ne '-' } $source, $other, @siblings[grep { !($_ % 2) } 0 .. $#siblings]) {
    fail("$path: not a sibling of $place") unless dirname($path) eq dirname($place) && basename($path) =~ $sibling; }
  $place_name = $name; my ($P, @p) = pin(dirname($place));
  # Root's own record of its steps at the place: what it shows finished is all it may remove.
  hold_temp(".$name.loam-tmp", $P, \@p);
  if ($source ne '-') {
    # The copy Loam read beside the place goes back in, with or without a record, while the place
    # is empty or holds only what a cut left; that is moved out of its way first and removed.
    my ($sname, $oname) = (basename($source), basename($other)); my @s = lstat($sname);
    fail("$source: not the copy Loam read") unless @s && S_ISDIR($s[2]) && is_id($source_id, @s);
    my $app = id_of($sname, \@s, $P, \@p);
    my $cut = may_put_back($name, \@s, $app, $broken_id, $P, \@p) or fail("$place: not what Loam read there");
    my ($bh, @bs) = @$cut; my $before;
    if ($bh) { fail("$place: nowhere to move it") if $other eq '-';
      my ($th, @ts) = $temp ? ($temp->[0], @{$temp->[1]}) : make_temp(".$name.loam-tmp", $P, \@p);
      $before = record_step($th, \@ts, $P, \@p, \@s, \@bs);
      if (!rename_checked($name, $oname, \@bs)) {
        drop_step($th, \@ts, $P, \@p, $before, \@s, \@bs); fail("$place: could not be moved out of the way"); } }
    if (!rename_checked($sname, $name, \@s)) {
      drop_step($temp->[0], $temp->[1], $P, \@p, $before, \@s, \@bs) if $bh; fail("$source: could not be put in"); }
    remove_held($bh, \@bs, $oname, $P, \@p) if $bh && may_remove([lstat($name)], \@bs); }
  # Each sibling Loam read as this application's copy goes while it is that folder, of the owner of
  # the copy in the place, a copy of that application as root reads it, and one root's record says
  # it moved aside to put in the copy that stands in the place.
  my @c = lstat($name); my $app = @c && S_ISDIR($c[2]) ? id_of($name, \@c, $P, \@p) : undef;
  while (my ($path, $id) = splice(@siblings, 0, 2)) { my $sname = basename($path); my @x = lstat($sname);
    next unless @x && is_id($id, @x) && may_remove(\@c, \@x) && $x[4] == $c[4];
    my ($h, @hs) = enter_copy($sname, \@x, $app, $P, \@p); remove_held($h, \@hs, $sname, $P, \@p) if $h; }
  flush_one('.'); leave(0); }

my ($verb, @a) = @ARGV;
replace(@a) if $verb eq 'replace' && @a == 8;
settle(@a) if $verb eq 'settle' && @a >= 5 && @a % 2;
fail("usage: replace|settle");
)PERL";

// Treats kProgram as a template and fills its two markers from constants of the C++ side, so the
// list of flush errors and the Info.plist limit are kept in one place. Nothing else in the text
// varies. Places, ids and the bundle's identity reach the program as arguments and are not pasted
// in here, so one text serves both verbs and a path is never parsed as Perl code. A new marker
// needs its own replace call below, as an unfilled one would stay in the Perl text as it is.
std::string program_text() {
  // Becomes the inside of the Perl list @cannot, which flush_error consults when F_FULLFSYNC
  // fails. An error in the list leads to a plain fsync, and any other error is reported as it is.
  // If the list were empty, Perl would read "my @cannot = ();", nothing would match, and each
  // failed full flush would count as an error without the fsync being tried.
  std::string cannot;
  // The first name gets just an opening quote and each later one a comma before it, so the names A
  // and B give 'A', 'B' with no comma left over at either end. Names are written, not numbers,
  // because the script looks them up as keys of Perl's %! hash, where $!{A} is true while the
  // current error is the one called A. Perl thus finds the number for the system it runs on. The
  // quotes are needed because the script runs under "use strict", which refuses bare words in a
  // list.
  for (const auto& err : util::kFullFlushCannot) cannot += (cannot.empty() ? "'" : ", '") + std::string(err.name) + "'";
  std::string text(kProgram);
  // 8 is the length of "@CANNOT@", both signs counted, and has to change with the marker. Just the
  // first match is replaced, so the marker must not turn up earlier in the script, not even in a
  // Perl comment. If the marker were gone, find would give npos and replace would throw
  // std::out_of_range, so a renamed marker shows up the first time the text is built and not later
  // inside a running step.
  text.replace(text.find("@CANNOT@"), 8, cannot);
  // 11 is the length of "@PLIST_MAX@". The search starts again from the front, so it does not
  // matter how far the error names moved the text. bounded_text asks for one byte more than the
  // limit to tell a full file from one too large: with a limit of 10 it asks for 11, accepts a
  // file of 10 bytes and refuses one of 11. Root's own record is read through the same function,
  // so the limit bounds that too, and a record beyond it counts as showing no finished steps.
  text.replace(text.find("@PLIST_MAX@"), 11, std::to_string(util::kMaxPlistBytes));
  // The filled program depends on its record being on the disk before either rename. Say the
  // installed copy has inode 50 and the new one 70, so the record line is "70 50". Cut before the
  // first rename, the place still holds 50, no line starts with 50, and settle may remove nothing.
  // Cut between the renames, the place is empty and 50 can go back in from its sibling name. Cut
  // after both, 70 stands in the place, the pair matches, and 50 may be removed once its owner and
  // bundle id also fit.
  return text;
}

// The script's own variable, set before use, so nothing from the environment reaches it.
constexpr std::string_view kVariable = "loam_files";

}  // namespace

// The shell has to run this before a command from file_program, and in the same shell, since the
// variable is not exported. Without it "$loam_files" normally expands to nothing, and perl, given
// an empty program, does no work and still exits with 0, so the step would look like a success.
// One definition serves as many commands as follow it, which keeps the long program text from
// being repeated for each.
std::string file_program_definition() {
  // Built on the first call and kept for the life of the process, as the text depends on constants
  // alone. The language makes this first call safe to race between threads. If program_text
  // throws, the variable stays uninitialized and the next call tries again.
  static const std::string text = program_text();
  // The script is full of quotes, dollar signs and line breaks, so it goes through shell_quote to
  // reach the variable as one literal word. A shell assignment allows no space around "=". The
  // closing line break matters too: a command placed right behind the assignment on the same line
  // would have its "$loam_files" expanded before the assignment took effect, and perl would get an
  // empty program.
  return std::string(kVariable) + "=" + macos::shell_quote(text) + "\n";
}

// The order and number of arguments are fixed by the script. "replace" takes exactly 8, and
// "settle" takes 5 and then pairs of sibling and id, so 5, 7 or 9 fit but 6 does not; any other
// count ends with the usage message and status 1. Not all of them are paths, though they share the
// type: ids such as "16:50:501" (device, inode and, if given, owner) and "-" for an absent source
// or other folder travel the same way. The place's folder must be absolute and free of links, or
// pin refuses it.
std::string file_program(std::string_view verb, std::initializer_list<std::filesystem::path> arguments) {
  // The double quotes let the shell expand the variable once and hand the whole program to -e as a
  // single argument, without splitting it or expanding the dollar signs inside it. "--" ends
  // perl's own options, so what follows lands in @ARGV even when it starts with a dash, as the "-"
  // placeholder of settle does. The verb is added without quoting, so it has to be a plain word;
  // the script knows "replace" and "settle".
  std::string out = util::tool_path(util::tool::perl) + " -e \"$" + std::string(kVariable) + "\" -- " + std::string(verb);
  // Each argument must stay one word because the script goes by position and count. Unquoted, a
  // place like "/Applications/Foo Bar.app" would split in two, turning the 8 arguments of replace
  // into 9, which ends in the usage message. With settle, two such splits would turn 5 into 7,
  // which passes the count check with the values shifted. Sibling names are compared as text with
  // the place's name: for Foo.app, replace accepts ".Foo.app.loam-old" or ".Foo.app.loam-old-2" in
  // the same folder as ASIDE, and settle also takes ".Foo.app.loam-new".
  for (const auto& argument : arguments) out += " " + macos::shell_quote(util::display(argument));
  // There is no line break at the end, so a caller can go on with the same command line, for
  // instance to test its status. The script ends a replace with 0 once the new copy is in, even if
  // the cleanup after it fails, 1 when the copy failed and the installed one is in its place, 2
  // when that one could not be moved aside, and 3 when it was moved but could not be put back. A
  // settle that stops through fail gives 1, as it does not change the starting value of $ending.
  return out;
}

}  // namespace loam_core::update
