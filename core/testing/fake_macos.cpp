/*
 * Installs shell and Perl scripts in place of macOS programs, so code that calls them can be
 * tested on a system with /proc. Each add_ function builds a script that first records its
 * arguments and then acts on them. State passes between C++ and the scripts through files:
 * sign_bundle writes a seal inside the bundle that codesign and spctl later read, make_copy_fail
 * leaves a marker that ditto looks for, and osascript and hdiutil leave their prompts and input in
 * the tools' folder for the reading functions here.
 */
#include "core/testing/fake_macos.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/testing/file_tree.hpp"

#include "core/util/tools.hpp"

namespace loam_core::testing {
namespace {

namespace tool = util::tool;

std::filesystem::path seal_of(const std::filesystem::path& bundle) {
  return bundle / "Contents/_CodeSignature/CodeResources";
}

// Goes through the text once, so the ampersands it inserts are not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Sets `path` to the last argument.
constexpr std::string_view kLastArgument = "for a in \"$@\"; do path=$a; done\n";

// The first three arguments come from add_osascript: the prompts file, the cancel flag and the
// quit script. The rest must be pairs of "-e" and a line. The parser matches words and single
// spaces exactly and wants a prompt before the administrator clause, so a differently built script
// ends in a syntax error. A prompt is logged only for administrator runs, and before the cancel
// check, so cancelled dialogs are logged too. Output "a\nb\n" loses its last line feed, becomes
// "a\rb" and is printed with a new line feed.
constexpr std::string_view kOsascript = R"PERL(
use strict;
use warnings;

my ($prompts, $cancel, $on_quit) = splice(@ARGV, 0, 3);
my @lines;
while (@ARGV) {
  my $flag = shift @ARGV;
  if ($flag ne '-e' || !@ARGV) { print STDERR "osascript: unsupported arguments\n"; exit 1; }
  push @lines, shift @ARGV;
}
my $script = join("\n", @lines);
my $pos = 0;

sub syntax_error {
  print STDERR "0:" . length($script) . ": syntax error: Expected end of line but found unknown token. (-2741)\n";
  exit 1;
}

sub word {
  my ($word) = @_;
  return 0 unless substr($script, $pos, length $word) eq $word;
  $pos += length $word;
  return 1;
}

# An AppleScript string literal: backslash escapes the next character; \n, \r and \t name
# line feed, return and tab.
sub literal {
  syntax_error() unless substr($script, $pos, 1) eq '"';
  $pos++;
  my $out = '';
  while ($pos < length $script) {
    my $c = substr($script, $pos++, 1);
    return $out if $c eq '"';
    if ($c eq '\\') {
      my $e = substr($script, $pos++, 1);
      $out .= $e eq 'n' ? "\n" : $e eq 'r' ? "\r" : $e eq 't' ? "\t" : $e;
    } else {
      $out .= $c;
    }
  }
  syntax_error();
}

if (word('do shell script ')) {
  my $command = literal();
  my $prompt = '';
  my $admin = 0;
  $prompt = literal() if word(' with prompt ');
  $admin = 1 if word(' with administrator privileges');
  syntax_error() if $pos != length $script;
  if ($admin) {
    open(my $fh, '>>', $prompts) or die "$prompts: $!";
    print $fh $prompt, "\0";
    close($fh);
    if ($cancel) {
      print STDERR "0:" . length($script) . ": execution error: User canceled. (-128)\n";
      exit 1;
    }
  }
  my $err_file = "$prompts.$$.err";
  my $pid = open(my $out_fh, '-|');
  die "fork: $!" unless defined $pid;
  if ($pid == 0) {
    open(STDIN, '<', '/dev/null');
    open(STDERR, '>', $err_file);
    exec('/bin/sh', '-c', $command) or exit 127;
  }
  my $out = do { local $/; <$out_fh> } // '';
  close($out_fh);
  my $status = $? >> 8;
  my $err = '';
  if (open(my $e, '<', $err_file)) {
    local $/;
    $err = <$e> // '';
    close($e);
  }
  unlink($err_file);
  if ($status != 0) {
    $err =~ s/\n\z//;
    $err =~ tr/\n/\r/;
    print STDERR "0:" . length($script) . ": execution error: $err ($status)\n";
    exit 1;
  }
  $out =~ s/\n\z//;
  $out =~ tr/\n/\r/;
  print "$out\n";
  exit 0;
}

if (word('tell application id ')) {
  my $id = literal();
  syntax_error() unless word(' to quit') && $pos == length $script;
  system('/bin/sh', $on_quit, $id) if -e $on_quit;
  exit 0;
}

syntax_error();
)PERL";

// The kernel separates a process's arguments with NUL bytes, so they become spaces before
// matching, and a pattern may span several arguments. Processes with an empty command line are
// passed over, as is this one, whose own arguments contain the pattern.
constexpr std::string_view kPgrep = R"PERL(
use strict;
use warnings;

if (@ARGV != 2 || $ARGV[0] ne '-f') { print STDERR "usage: pgrep -f pattern\n"; exit 2; }
my $re = eval { qr/$ARGV[1]/ };
if (!$re) { print STDERR "pgrep: invalid pattern\n"; exit 2; }
opendir(my $dh, '/proc') or exit 3;
my $found = 0;
for my $pid (sort { $a <=> $b } grep { /^\d+$/ } readdir $dh) {
  next if $pid == $$;
  open(my $fh, '<', "/proc/$pid/cmdline") or next;
  my $line = do { local $/; <$fh> } // '';
  close($fh);
  next if $line eq '';
  $line =~ s/\0\z//;
  $line =~ tr/\0/ /;
  if ($line =~ $re) { print "$pid\n"; $found = 1; }
}
exit($found ? 0 : 1);
)PERL";

// A tool written in Perl: the shell wrapper records the call and hands over to the script.
void add_perl(FakeTools& tools, std::string_view macos_path, std::string_view name, std::string_view program,
              const std::vector<std::string>& leading_args) {
  const auto script = write_file(tools.dir() / (std::string(name) + ".pl"), program);
  // Recording comes first and sees only the caller's arguments; the leading ones are added on the
  // exec line and so never show up in the calls. With exec, Perl takes over the shell's process,
  // so no wrapper whose command line holds the same arguments stays behind for pgrep to find.
  std::string body = tools.record_calls(macos_path) + "exec /usr/bin/perl " + sh_quote(script.string());
  for (const auto& a : leading_args) body += " " + sh_quote(a);
  body += " \"$@\"\n";
  tools.add_script(macos_path, body);
}

}  // namespace

void sign_bundle(const std::filesystem::path& bundle, const Signature& signature) {
  // The code directory hash covers what the bundle holds as it is signed, so copies keep it and a
  // bundle changed and signed again gets another.
  std::uint64_t low = 14695981039346656037ull, high = 1099511628211ull;
  const auto add = [&](std::string_view bytes) {
    for (const unsigned char c : bytes) {
      low = (low ^ c) * 1099511628211ull;
      high = (high ^ c) * 14695981039346656037ull + 1;
    }
  };
  for (const auto& [path, content] : file_tree(bundle)) {
    // The seal is the output of signing. Leaving it out gives an unchanged bundle signed again in
    // the same way the same hash.
    if (path == "Contents/_CodeSignature/CodeResources") continue;
    add(path);
    // The NUL marks where the path ends: without it, file "a" holding "bc" would hash like file
    // "ab" holding "c".
    add(std::string_view("\0", 1));
    add(content);
  }
  // Signing the same content with another team or state changes the hash as well.
  add(signature.team.value_or("-") + (signature.notarized ? "+" : "-") + (signature.intact ? "+" : "-"));
  // Forty hexadecimal digits and the final NUL: 16 from each running value, then 8 that repeat the
  // upper half of the first.
  char hash[41];
  std::snprintf(hash, sizeof hash, "%016llx%016llx%08x", static_cast<unsigned long long>(low),
                static_cast<unsigned long long>(high), static_cast<unsigned>(low >> 32));
  // One fact per line, because the scripts read the seal with sed and grep. A missing team line is
  // what makes codesign report an ad-hoc signature.
  std::string seal = "cdhash=" + std::string(hash) + "\n";
  if (signature.team) seal += "team=" + *signature.team + "\n";
  if (signature.notarized) seal += "notarized\n";
  if (!signature.intact) seal += "broken\n";
  write_file(seal_of(bundle), seal);
}

// The fake ditto looks for this marker only directly inside the source folder it is given, so
// copying a parent of the folder still succeeds.
void make_copy_fail(const std::filesystem::path& folder) { write_file(folder / ".fake-ditto-fails", ""); }

void add_hdiutil(FakeTools& tools, const FakeHdiutil& fake) {
  // The first entity has no mount point even when the disk is mounted, so a caller has to look
  // through the whole list.
  std::string entities =
      "\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>GUID_partition_scheme</string>\n"
      "\t\t\t<key>dev-entry</key>\n\t\t\t<string>/dev/disk4</string>\n"
      "\t\t\t<key>potentially-mountable</key>\n\t\t\t<false/>\n\t\t</dict>\n"
      "\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>Apple_HFS</string>\n"
      "\t\t\t<key>dev-entry</key>\n\t\t\t<string>/dev/disk4s1</string>\n";
  if (fake.mount_point) {
    entities += "\t\t\t<key>mount-point</key>\n\t\t\t<string>" + xml_escape(fake.mount_point->string()) +
                "</string>\n";
  }
  entities += "\t\t\t<key>potentially-mountable</key>\n\t\t\t<true/>\n\t\t</dict>\n";
  const auto answer = write_file(
      tools.dir() / "hdiutil.answer",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>system-entities</key>\n\t<array>\n" +
          entities + "\t</array>\n</dict>\n</plist>\n");
  // Standard input is saved before either answer, so hdiutil_input also works after a failing
  // attach. Each attach overwrites the input of the one before.
  std::string attach = "  cat > " + sh_quote((tools.dir() / "hdiutil.stdin").string()) + "\n";
  if (fake.attach_error) {
    attach += "  printf '%s\\n' " + sh_quote(*fake.attach_error) + " >&2\n  exit 1\n";
  } else {
    attach += "  cat " + sh_quote(answer.string()) + "\n";
  }
  tools.add_script(tool::hdiutil, tools.record_calls(tool::hdiutil) + "case \"$1\" in\nattach)\n" + attach +
                                      "  ;;\ndetach) ;;\n*) echo \"hdiutil: unknown verb $1\" >&2; exit 1 ;;\nesac\n");
}

std::string hdiutil_input(const FakeTools& tools) { return read_file(tools.dir() / "hdiutil.stdin"); }

void add_codesign(FakeTools& tools) {
  // The mode is the first argument and the bundle the last; options between them are ignored.
  // Details go to standard error, so a caller has to capture that stream. A broken seal fails only
  // --verify, while -dv still prints the hash and team. The word "broken" must fill a whole line,
  // so a team of that name doesn't count as damage.
  tools.add_script(tool::codesign, tools.record_calls(tool::codesign) + std::string(kLastArgument) + R"SH(
mode=$1
if [ ! -e "$path" ]; then echo "$path: No such file or directory" >&2; exit 1; fi
seal="$path/Contents/_CodeSignature/CodeResources"
if [ ! -f "$seal" ]; then
  echo "$path: code object is not signed at all" >&2
  [ "$mode" = --verify ] && echo "In architecture: x86_64" >&2
  exit 1
fi
team=$(sed -n 's/^team=//p' "$seal")
case "$mode" in
-dv)
  printf 'Executable=%s/Contents/MacOS/app\nIdentifier=fake\nFormat=app bundle with Mach-O thin (x86_64)\n' "$path" >&2
  if [ -n "$team" ]; then
    printf 'Authority=Developer ID Application: Fake (%s)\nTeamIdentifier=%s\n' "$team" "$team" >&2
  else
    printf 'Signature=adhoc\nTeamIdentifier=not set\n' >&2
  fi
  sed -n 's/^cdhash=/CDHash=/p' "$seal" >&2
  printf 'Sealed Resources version=2 rules=13 files=1\n' >&2
  exit 0 ;;
--verify)
  if grep -qx broken "$seal"; then echo "$path: a sealed resource is missing or invalid" >&2; exit 1; fi
  exit 0 ;;
esac
echo "codesign: unsupported arguments" >&2
exit 1
)SH");
}

void add_spctl(FakeTools& tools) {
  // Acceptance needs both a non-empty team and the notarized line: an ad-hoc bundle marked
  // notarized is still rejected with status 3.
  tools.add_script(tool::spctl, tools.record_calls(tool::spctl) + std::string(kLastArgument) + R"SH(
seal="$path/Contents/_CodeSignature/CodeResources"
if [ -f "$seal" ] && grep -q '^team=.' "$seal" && grep -qx notarized "$seal"; then
  printf '%s: accepted\nsource=Notarized Developer ID\n' "$path" >&2
  exit 0
fi
printf '%s: rejected\n' "$path" >&2
exit 3
)SH");
}

void add_osascript(FakeTools& tools, const FakeOsascript& fake) {
  const auto on_quit = tools.dir() / "osascript.on-quit";
  // The Perl script runs this file only if it exists, so without any text a quit request just
  // succeeds.
  if (!fake.on_quit.empty()) write_file(on_quit, fake.on_quit);
  // The order must match the splice at the top of the Perl script: prompts file, cancel flag, quit
  // script.
  add_perl(tools, tool::osascript, "osascript", kOsascript,
           {(tools.dir() / "osascript.prompts").string(), fake.cancel ? "1" : "0", on_quit.string()});
}

std::vector<std::string> osascript_prompts(const FakeTools& tools) {
  std::vector<std::string> prompts;
  const std::string all = read_file(tools.dir() / "osascript.prompts");
  std::size_t start = 0;
  // A NUL ends each prompt rather than separating two, so a dialog without a prompt still counts:
  // "a\0\0" gives "a" and an empty text.
  for (auto end = all.find('\0'); end != std::string::npos; end = all.find('\0', start)) {
    prompts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return prompts;
}

std::vector<std::string> osascript_admin_runs(const FakeTools& tools) {
  // Read whole: a script's text spans lines of the calls file.
  const std::string all = read_file(tools.calls_file(tool::osascript));
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
  // the "d" of "do" is one.
  constexpr std::string_view kStart = "-e\x1f" "do shell script ";
  constexpr std::string_view kEnd = " with administrator privileges\n";
  std::vector<std::string> runs;
  for (auto at = all.find(kStart); at != std::string::npos; at = all.find(kStart, at)) {
    const auto end = all.find(kEnd, at);
    if (end == std::string::npos) break;
    // The 3 skips "-e" and the separator, and the 1 drops the line feed that ends the call. With
    // the command "x" and a match at 0, the closing clause is found at 22, so the text starts at 3
    // and has 22 + 31 - 1 - 3 = 49 characters.
    runs.push_back(all.substr(at + 3, end + kEnd.size() - 1 - (at + 3)));
    at = end;
  }
  return runs;
}

void add_ditto(FakeTools& tools) {
  // The failure marker is checked before any copying, and leaves a file named "partial" in the
  // target. With --noacl a folder goes through a temporary archive instead of a pipe, so the
  // status shows a failure of either tar; a pipe would report only the second. The "/." after the
  // source copies its contents, hidden files included, rather than nesting the folder inside the
  // target.
  tools.add_script(tool::ditto, tools.record_calls(tool::ditto) + R"SH(
if [ "$1" = -x ] && [ "$2" = -k ]; then
  mkdir -p "$4" && unzip -q -o "$3" -d "$4" >/dev/null || { echo "ditto: $3: cannot unpack" >&2; exit 1; }
  exit 0
fi
noacl=
if [ "$1" = --noacl ]; then noacl=1; shift; fi
src=$1; dst=$2
if [ ! -e "$src" ]; then echo "ditto: $src: No such file or directory" >&2; exit 1; fi
if [ -e "$src/.fake-ditto-fails" ]; then
  mkdir -p "$dst" && : > "$dst/partial"
  echo "ditto: $dst: No space left on device" >&2
  exit 1
fi
if [ -d "$src" ] && [ -n "$noacl" ]; then
  # Modes, owners and links kept, access lists left behind.
  archive=$(mktemp) || exit 1
  mkdir -p "$dst" && tar -C "$src" --numeric-owner -cf "$archive" . && tar -C "$dst" --numeric-owner -xpf "$archive"
  status=$?
  /bin/rm -f "$archive"
  exit $status
elif [ -d "$src" ]; then
  mkdir -p "$dst" && cp -Rp "$src/." "$dst"
else
  mkdir -p "$(dirname "$dst")" && cp "$src" "$dst"
fi
)SH");
}

void add_pgrep(FakeTools& tools) { add_perl(tools, tool::pgrep, "pgrep", kPgrep, {}); }

}  // namespace loam_core::testing
