/*
 * Decides whether a downloaded update may replace an installed application, first from the
 * downloaded file's bytes and then from what was unpacked. The two file checks, check_sha256 and
 * check_sparkle_signature, do not depend on each other. check_unpacked reads the installed copy's
 * signing team and passes it to the package or the application branch. The application branch goes
 * from the bundle's own Info.plist through runs_here to the signature and team_check, so cheap
 * refusals come before the signing tools run. A check stops at its first failure and returns that
 * text as its error.
 */
#include "core/update/verify.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <variant>
#include <vector>

#include "core/macos.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"
#include "core/version.hpp"

namespace loam_core::update {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Maps only A to Z, whatever the locale: 'F' becomes 'f', while digits and other bytes stay as
// they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A whole file mapped read-only, so that a download of several gigabytes is hashed from the
// page cache instead of being copied into memory. Unmapped and closed when it goes.
class MappedFile {
 public:
  // Once fd_ is set, `file` owns the descriptor, so every later failure return closes it through
  // the destructor. The errno text is built before that destructor runs and could change errno.
  static Result<MappedFile> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(util::os_error_text(errno));
    MappedFile file;
    file.fd_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(util::os_error_text(errno));
    // Opening a folder read-only succeeds, so it has to be refused here to give the usual "Is a
    // directory" text.
    if (S_ISDIR(info.st_mode)) return fail(util::os_error_text(EISDIR));
    file.size_ = static_cast<std::size_t>(info.st_size);
    // mmap fails with EINVAL for a length of zero, so an empty file must leave before the call.
    if (file.size_ == 0) return file;  // nothing to map; the bytes are the empty text
    void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return fail(util::os_error_text(errno));
    file.data_ = data;
    // One pass from start to end: read ahead, and let pages already hashed go first.
    ::madvise(data, file.size_, MADV_SEQUENTIAL);
    return file;
  }

  // Takes the descriptor and the mapping away from `other`. Without the exchange both objects
  // would unmap and close the same resources when open() hands its result out.
  MappedFile(MappedFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Never null: an empty file gives the address of a static byte, which goes with a size() of 0
  // and so is not part of the content.
  const unsigned char* data() const {
    static const unsigned char kNothing = 0;
    return data_ != nullptr ? static_cast<const unsigned char*>(data_) : &kNothing;
  }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Strict standard Base64: the RFC 4648 alphabet, "=" padding required and canonical (unused
// bits zero). Gives the bytes only when they are exactly `length` long.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t length) {
  text = util::trim(text);
  // Three bytes for each four characters, plus one spare group for a rounded-down length. The 44
  // characters of a 32-byte key get 36 bytes of room, the 88 of a 64-byte signature 69.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t decoded = 0;
  // With no characters to ignore and no end pointer, a line break inside the text or anything
  // after the padding makes the decoding fail. Only white space around the text is forgiven, by
  // the trim above.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (decoded != length) return std::nullopt;
  bytes.resize(decoded);
  return bytes;
}

// Whether 32 bytes encode a point of the curve: adding it to itself needs it decompressed,
// which fails exactly when the encoding has no point.
bool decompresses(const std::vector<unsigned char>& key) {
  // The sum itself is thrown away; only the return code matters.
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, key.data(), key.data()) == 0;
}

// Loam runs as an Intel program.
constexpr arch::Arch kHostArch = arch::Arch::x86_64;

// Any failure of pkgutil is reported as an unsigned package. The team in its answer must equal the
// installed copy's, so an installed copy without a team accepts no package. Success gives an empty
// string, as a package has no Info.plist to hand back.
Result<std::string> check_package(const std::filesystem::path& pkg,
                                  const std::optional<std::string>& installed_team) {
  auto answer =
      macos::run_ok(std::string(util::tool::pkgutil), {"--check-signature", util::display(pkg)});
  if (!answer) return fail("the installer package isn't signed");
  const auto team = macos::parse_pkg_team_id(*answer);
  if (!installed_team || !team || *team != *installed_team) {
    return fail("the installer package isn't signed by this app's developer");
  }
  return std::string();
}

Result<std::string> check_app(const Job& job, const std::filesystem::path& path,
                              const std::optional<std::string>& installed_team,
                              const std::optional<std::string>& macos, bool digest_given) {
  std::string info_plist;
  const auto fresh = app::InstalledApp::read(path, &info_plist);
  if (!fresh) return fail("the download doesn't contain a readable app");
  const auto& installed = job.app;
  if (fresh->bundle_id != installed.bundle_id) {
    return fail("the download is a different app (" + fresh->bundle_id + ")");
  }
  // A newer version, or the same release with a newer build whatever the versions say.
  const bool newer =
      version::is_newer(fresh->version, installed.version) ||
      (fresh->build && installed.build && version::is_newer(*fresh->build, *installed.build));
  // Builds count only when both copies have one: 1.0 build 101 replaces 1.0 build 100, but 1.0
  // without a build does not.
  if (!newer) {
    return fail("the download is version " + fresh->version + ", not newer than " +
                installed.version);
  }
  // Comes before the signature check, so a bundle that can't run here is refused without starting
  // codesign on it.
  if (auto here = runs_here(*fresh, macos, kHostArch); !here) return fail(here.error());
  if (auto signature = macos::verify_signature(path); !signature) return fail(signature.error());
  // team_check compares team names only, so the signature itself has to be verified first.
  if (auto team = team_check(installed_team, macos::team_id(path), digest_given, path); !team) return fail(team.error());
  return info_plist;
}

}  // namespace

// Finds the word by whole code points, so a no-break space separates words just as a blank does.
// Text with only white space leaves an empty word, which fails the length test.
std::optional<std::string> parse_sha256(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // Decodes on a copy of the position, so the first character that isn't a space stays part of
    // the word.
    std::size_t pos = start;
    if (!util::is_unicode_space(util::next_code_point(text, pos))) break;
    start = pos;
  }
  std::size_t end = start;
  while (end < text.size()) {
    std::size_t pos = end;
    if (util::is_unicode_space(util::next_code_point(text, pos))) break;
    end = pos;
  }
  const std::string_view word = text.substr(start, end - start);
  if (word.size() != 64) return std::nullopt;
  std::string digest;
  digest.reserve(64);
  for (const char c : word) {
    if (!is_hex_digit(c)) return std::nullopt;
    digest += ascii_lower(c);
  }
  return digest;
}

// Nothing is trimmed: an expected digest with a trailing space has 65 characters and never
// matches.
bool same_digest(std::string_view found, std::string_view expected) {
  if (found.size() != expected.size()) return false;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (ascii_lower(found[i]) != ascii_lower(expected[i])) return false;
  }
  return true;
}

Result<void> check_sha256(const std::filesystem::path& file, std::string_view expected) {
  // shasum reads the file in small blocks, however large the download is.
  auto output = macos::run_ok(std::string(util::tool::shasum), {"-a", "256", util::display(file)});
  if (!output) return fail(output.error());
  const auto found = parse_sha256(*output);
  if (!found) return fail("couldn't checksum the download");
  if (!same_digest(*found, expected)) {
    return fail("the download doesn't match the checksum published with the release");
  }
  return {};
}

// The order decides which error is reported: missing signature, file errors, key encoding,
// signature encoding, key point, then the verification itself.
Result<void> check_sparkle_signature(const std::filesystem::path& file,
                                     const std::optional<std::string>& key,
                                     const std::optional<std::string>& signature) {
  if (!key) return {};
  if (!signature) return fail("the update isn't signed by its developer");
  // libsodium must be initialised before use. Repeated calls are fine, as they return 1; only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();
  auto mapped = MappedFile::open(file);
  if (!mapped) return fail(mapped.error());
  const auto key_bytes = decode_base64(*key, crypto_sign_PUBLICKEYBYTES);
  if (!key_bytes) return fail("the app's update signature key is unreadable");
  const auto signature_bytes = decode_base64(*signature, crypto_sign_BYTES);
  if (!signature_bytes) return fail("the update's signature is unreadable");
  // Separates a key that can never verify anything from a download that doesn't match; the
  // verification alone would report both as a mismatch.
  if (!decompresses(*key_bytes)) return fail("the app's update signature key is unreadable");
  if (crypto_sign_verify_detached(signature_bytes->data(), mapped->data(), mapped->size(),
                                  key_bytes->data()) != 0) {
    return fail("the download doesn't match its developer's signature");
  }
  return {};
}

// The installed team is read from disk on each call, for either kind of download.
Result<std::string> check_unpacked(const Job& job, const Unpacked& unpacked,
                                   const std::optional<std::string>& macos, bool digest_given) {
  const auto installed_team = macos::team_id(job.app.path);
  if (const auto* pkg = std::get_if<unpacked::Pkg>(&unpacked)) {
    return check_package(pkg->path, installed_team);
  }
  return check_app(job, std::get<unpacked::App>(unpacked).path, installed_team, macos,
                   digest_given);
}

// An empty architecture list means nothing is known and is accepted.
Result<void> runs_here(const app::InstalledApp& app, const std::optional<std::string>& macos,
                       arch::Arch host) {
  const bool runs_on_host =
      app.archs.empty() || std::ranges::find(app.archs, host) != app.archs.end();
  // An Apple silicon Mac also runs Intel code.
  if (!runs_on_host && host == arch::Arch::x86_64) {
    return fail("this download only runs on Apple silicon Macs");
  }
  // Skipped when either version is unknown. Parts compare as numbers, so a minimum of 12.10 is
  // refused on 12.9.
  if (macos && app.minimum_os && version::compare(*app.minimum_os, *macos) > 0) {
    return fail("version " + app.version + " needs macOS " + *app.minimum_os + " or later");
  }
  return {};
}

// With an installed team only an equal team passes, and the digest plays no part. The digest
// matters only when neither copy has a team.
Result<void> team_check(const std::optional<std::string>& installed,
                        const std::optional<std::string>& fresh, bool digest_given,
                        const std::filesystem::path& new_path) {
  if (!fresh) {
    if (!installed && digest_given) return {};
    return fail("the download isn't signed by its developer");
  }
  if (installed) {
    if (*installed == *fresh) return {};
    return fail("the download is signed by a different developer");
  }
  // There is no installed team to compare with, so Gatekeeper's verdict on the new bundle decides,
  // with or without a digest.
  if (macos::gatekeeper_accepts(new_path)) return {};
  return fail("the download isn't notarized by Apple");
}

}  // namespace loam_core::update
