/*
 * Lays out a pretend Mac under one folder and serves its update sources from a loopback HTTPS
 * server. Building an application writes signed bundles to disk and puts its archives and feeds in
 * a table keyed by request path, from which the server's handler answers. The constructor fixes
 * the order: the key pair comes first because bundles and feeds carry it, and the server starts
 * last, when the table is complete. A program under test is led into this world only by the
 * environment entries handed out at the end.
 */
#include "shell/testing/sample_world.hpp"

#include <png.h>
#include <sodium.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "core/settings.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/web_server.hpp"
#include "core/util/tools.hpp"

namespace loam_lib::testing {
namespace {

namespace fs = std::filesystem;
namespace tool = loam_core::util::tool;
using loam_core::testing::PlistEntry;
using loam_core::testing::sh_quote;
using loam_core::testing::write_file;
// Files written into a bundle's Contents folder: (path inside it, bytes).
using BundleFiles = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSparkleNs = "http://www.example.org/xml-namespaces/sparkle";
// The installed copy and the new release are signed by this same team, so an update does not look
// like a change of signer.
constexpr const char* kTeam = "LOAMSAMPLE";
constexpr const char* kSupportFolder = "Library/Application Support/co.larchmere.loam";

// Used twice: as names in the server's certificate and as hosts redirected to loopback. A host
// missing from the first use would fail the TLS name check once it is redirected.
const std::vector<std::string> kServiceHosts = {LOAM_GITHUB_API_HOST, LOAM_GITHUB_WEB_HOST,
                                                LOAM_APPSTORE_LOOKUP_HOST, LOAM_APPSTORE_WEB_HOST,
                                                LOAM_HOMEBREW_HOST, LOAM_MAKER_HOST};

// Turns a failed step into an exception, so a half-built world ends the constructor instead of
// giving puzzling results later.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("sample world: " + what);
}

// A 64-pixel icon: a rounded square of one hue with a lighter disc, as the fake sips hands out.
void write_icon_png(const fs::path& path, double hue) {
  constexpr int n = 64;
  // Zero bytes are transparent black, so pixels skipped by the loop below stay see-through.
  std::vector<unsigned char> pixels(n * n * 4, 0);
  // Each channel follows a cosine over the hue, a third of a turn apart, and `light` is its floor.
  // With hue 0 and light 0.1, red has v = 1 and gives 255 * 0.82 = 209, while green and blue have
  // v = 0.25 and give 71.
  auto channel = [&](double shift, double light) {
    const double v = 0.5 + 0.5 * std::cos(2 * M_PI * (hue + shift));
    return static_cast<unsigned char>(std::lround(255 * (light + (1 - light) * v * 0.8)));
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Distance outside a central square of half-width 18; allowing 12 more rounds the corners.
      // Column 2 is 11.5 outside and is drawn, column 1 is 12.5 outside and is not, so the shape
      // is 60 pixels wide.
      const double dx = std::max(std::abs(x + 0.5 - n / 2.0) - 18, 0.0);
      const double dy = std::max(std::abs(y + 0.5 - n / 2.0) - 18, 0.0);
      if (std::hypot(dx, dy) > 12) continue;
      const bool disc = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0) < 14;
      unsigned char* p = &pixels[(y * n + x) * 4];
      const double light = disc ? 0.55 : 0.1;
      p[0] = channel(0, light);
      p[1] = channel(1.0 / 3, light);
      p[2] = channel(2.0 / 3, light);
      p[3] = 255;
    }
  // libpng's simplified interface wants the structure zeroed and its version set before use.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = n;
  image.height = n;
  image.format = PNG_FORMAT_RGBA;
  // The first 0 asks for no conversion to 8 bits; the second, the row stride, means rows are
  // packed without gaps. The call answers 0 on failure.
  require(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0, "icon");
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length macro counts the closing NUL, which has to be cut off: a 32-byte key takes 45
  // characters, of which 44 are text.
  out.resize(out.find('\0'));
  return out;
}

// "Sprout" -> "org.loam-samples.sprout"
std::string bundle_id_of(const std::string& name) {
  std::string id = "org.loam-samples.";
  for (const char c : name) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// The command goes through the shell, so callers must quote the paths they put in it. Any result
// but 0 throws.
void run_shell(const std::string& command) {
  require(std::system(command.c_str()) == 0, "command failed: " + command);
}

// Settings as a new user would leave them, except that updates wait to be installed by hand, so
// that what the world offers is still there when someone looks.
void write_settings(const fs::path& home) {
  loam_core::settings::Settings settings;
  settings.auto_update = false;
  require(loam_core::settings::save_settings(home / kSupportFolder, settings).has_value(), "settings");
}

}  // namespace

// Members are built in the order declared: `server` takes the address of `certificates`, so the
// certificates must stand before it and outlive it.
struct SampleWorld::Impl {
  fs::path root;
  // The loopback names serve addresses made by url(); the service hosts serve requests that were
  // redirected here under their own names.
  loam_core::testing::TestCertificates certificates{[] {
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    names.insert(names.end(), kServiceHosts.begin(), kServiceHosts.end());
    return names;
  }()};
  loam_core::testing::FakeTools tools;
  loam_core::testing::TestWebServer server{&certificates};
  std::vector<SampleApp> apps;
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> body, type
  // Raw key bytes, not text; base64() is applied where a key or signature is written out.
  std::string public_key, secret_key;

  fs::path home() const { return root / "home"; }
  fs::path applications() const { return home() / "Applications"; }
  // build_apps writes these addresses into bundles and feeds before the server is started, so they
  // must already be final by then.
  std::string url(const std::string& path) const { return server.url(path); }

  // The key is the path alone, so every host shares one table, and a second call for a path
  // replaces the first answer.
  void serve(const std::string& path, std::string body, std::string type) {
    files[path] = {std::move(body), std::move(type)};
  }

  // Writes Name.app with the usual keys and these extra ones, and these files, signed by the
  // sample team.
  fs::path make_app(const std::string& name, const std::string& version, const fs::path& folder,
                    std::vector<PlistEntry> extra, double hue, const BundleFiles& files = {}) {
    const std::string bundle_id = bundle_id_of(name);
    std::vector<PlistEntry> entries = {{"CFBundleIdentifier", bundle_id},
                                       {"CFBundleShortVersionString", version},
                                       {"CFBundleVersion", version},
                                       {"CFBundleName", name},
                                       {"CFBundleExecutable", name},
                                       {"CFBundleIconFile", "AppIcon.icns"},
                                       {"LSMinimumSystemVersion", "12.0"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const fs::path bundle = loam_core::testing::make_bundle(folder / (name + ".app"), entries);
    // The file name must equal CFBundleExecutable above, which is how a bundle names its program.
    write_file(bundle / "Contents/MacOS" / name, loam_core::testing::macho_thin64(loam_core::testing::kCpuX86_64));
    // Only a few placeholder bytes: the picture itself is the PNG written next to it, which the
    // fake sips copies out.
    write_file(bundle / "Contents/Resources/AppIcon.icns", "icns");
    write_icon_png(bundle / "Contents/Resources/AppIcon.png", hue);
    for (const auto& [path, bytes] : files) write_file(bundle / "Contents" / path, bytes);
    // Signing follows the writes above, so that the signature is made over a bundle that already
    // has its extra files.
    loam_core::testing::sign_bundle(bundle, {.team = kTeam});
    return bundle;
  }

  // The zip archive of Name.app at `version`, served at `path`; answers its bytes.
  std::string serve_zip(const std::string& name, const std::string& version, const std::string& path,
                        std::vector<PlistEntry> extra, double hue, const BundleFiles& files = {}) {
    // Name and version together keep releases apart, for example releases/Sprout-1.5, and away
    // from the installed copy in Applications.
    const fs::path folder = root / "releases" / (name + "-" + version);
    fs::create_directories(folder);
    make_app(name, version, folder, std::move(extra), hue, files);
    const fs::path zip = folder / (name + ".zip");
    // Changing into the folder first puts Name.app at the top of the archive instead of under a
    // long path. -y stores symbolic links as links.
    run_shell("cd " + sh_quote(folder.native()) + " && zip -qry " + sh_quote(zip.native()) + " " +
              sh_quote(name + ".app"));
    // Callers take the size and signature from these bytes, which are the very ones served.
    std::string bytes = loam_core::testing::read_file(zip);
    serve(path, bytes, "application/zip");
    return bytes;
  }

  // Makes a detached Ed25519 signature over the whole archive: 64 bytes, or 88 characters of
  // base64. The secret key must have been generated before.
  std::string sign(const std::string& bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
    return base64(std::string(reinterpret_cast<const char*>(signature), sizeof signature));
  }

  // Writes a feed with one item. Its length and signature come from `zip`, which must be what is
  // served at `zip_path`. The one version fills both version attributes, just as make_app gives
  // both plist keys the same value.
  std::string appcast(const std::string& title, const std::string& version, const std::string& zip_path,
                      const std::string& zip) const {
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle=")") + kSparkleNs + R"(">
  <channel>
    <title>)" + title + R"(</title>
    <item>
      <title>Version )" + version + R"(</title>
      <description><![CDATA[<h2>What's new</h2><ul><li>Faster start-up</li><li>A darker dark mode</li></ul>]]></description>
      <pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
      <sparkle:minimumSystemVersion>12.0</sparkle:minimumSystemVersion>
      <enclosure url=")" + url(zip_path) + R"(" sparkle:version=")" + version + R"(" sparkle:shortVersionString=")" +
           version + R"(" length=")" + std::to_string(zip.size()) + R"(" type="application/octet-stream" sparkle:edSignature=")" +
           sign(zip) + R"("/>
    </item>
  </channel>
</rss>
)";
  }

  // Installs Name.app at `installed` and lists it with the version its source offers.
  fs::path install(const std::string& name, const std::string& installed, const std::string& offered,
                   const std::string& source, std::vector<PlistEntry> extra, double hue,
                   const BundleFiles& files = {}) {
    // The offered version is only recorded here, not compared with anything, so it must agree with
    // what the caller serves. Entries keep the order of these calls, which makes Sprout the first.
    const fs::path app = make_app(name, installed, applications(), std::move(extra), hue, files);
    apps.push_back({name, bundle_id_of(name), installed, offered, source, app});
    return app;
  }

  // Each source gets its own application. Those with an archive use one hue and one set of extras
  // for the old and new bundle, so that an update changes little but the version.
  void build_apps() {
    fs::create_directories(applications());
    const std::string key_entry = base64(public_key);

    // Sparkle, with a signed zip.
    {
      // Release and installed copy share these keys, so the application still knows its feed and
      // public key after updating.
      const std::vector<PlistEntry> sparkle = {{"SUFeedURL", url("/sparkle/sprout.xml")}, {"SUPublicEDKey", key_entry}};
      const std::string zip = serve_zip("Sprout", "1.5", "/sparkle/Sprout-1.5.zip", sparkle, 0.33);
      serve("/sparkle/sprout.xml", appcast("Sprout", "1.5", "/sparkle/Sprout-1.5.zip", zip), "application/xml");
      install("Sprout", "1.4", "1.5", "sparkle", sparkle, 0.33);
    }
    // Sparkle, already up to date.
    {
      // Unlike Sprout, this one names no public key, although its feed is signed as well. Feed and
      // bundle both say 3.2, so there is nothing to install.
      const std::vector<PlistEntry> sparkle = {{"SUFeedURL", url("/sparkle/tidy.xml")}};
      const std::string zip = serve_zip("Tidy", "3.2", "/sparkle/Tidy-3.2.zip", sparkle, 0.6);
      serve("/sparkle/tidy.xml", appcast("Tidy", "3.2", "/sparkle/Tidy-3.2.zip", zip), "application/xml");
      install("Tidy", "3.2", "3.2", "sparkle", sparkle, 0.6);
    }
    // Electron, with a generic update feed that the new version carries too.
    {
      const BundleFiles feed = {{"Resources/app-update.yml", "provider: generic\nurl: " + url("/electron/quill") + "\n"}};
      const std::string zip = serve_zip("Quill", "1.5.0", "/electron/quill/Quill-1.5.0-mac.zip", {}, 0.08, feed);
      // The archive is named relative to the feed: under /electron/quill it resolves to
      // /electron/quill/Quill-1.5.0-mac.zip, the path it is served at.
      serve("/electron/quill/latest-mac.yml",
            "version: 1.5.0\nfiles:\n  - url: Quill-1.5.0-mac.zip\n    size: " + std::to_string(zip.size()) +
                "\npath: Quill-1.5.0-mac.zip\nreleaseDate: '2026-12-01T10:00:00.000Z'\n",
            "text/yaml");
      install("Quill", "1.4.0", "1.5.0", "electron", {}, 0.08, feed);
    }
    // GitHub releases, named by the cask's download address.
    {
      // The same path serves the archive and completes both download addresses, in the release
      // answer and in the cask list. They name the GitHub host, which connect_to() leads back to
      // this server.
      const std::string download = "/loam-samples/atlas/releases/download/v2.2/Atlas-2.2-mac.zip";
      serve_zip("Atlas", "2.2", download, {}, 0.75);
      serve("/repos/loam-samples/atlas/releases/latest",
            R"({"tag_name":"v2.2","name":"Atlas 2.2","html_url":"https://)" LOAM_GITHUB_WEB_HOST
            R"(/loam-samples/atlas/releases/tag/v2.2","body":"Offline maps and a new compass.","prerelease":false,"draft":false,)"
            R"("published_at":"2026-12-02T10:00:00Z","assets":[{"name":"Atlas-2.2-mac.zip","browser_download_url":"https://)" LOAM_GITHUB_WEB_HOST +
                download + R"("}]})",
            "application/json");
      install("Atlas", "2.1", "2.2", "github", {}, 0.75);
    }
    // A Homebrew cask.
    serve_zip("Brewer", "5.1", "/casks/Brewer-5.1.zip", {}, 0.95);
    install("Brewer", "5.0", "5.1", "homebrew", {}, 0.95);
    // Two casks: Brewer's address is on the loopback server itself, while Atlas's is a GitHub
    // release address, which ties that application to its repository.
    serve("/api/cask.json",
          R"([{"token":"brewer","version":"5.1","homepage":"https://brewer.example/","url":")" + url("/casks/Brewer-5.1.zip") +
              R"(","desc":"Brews things","auto_updates":false,"artifacts":[{"app":["Brewer.app"]},{"uninstall":[{"quit":"org.loam-samples.brewer"}]}]},)"
              R"({"token":"atlas","version":"2.2","homepage":"https://atlas.example/","url":"https://)" LOAM_GITHUB_WEB_HOST
              R"(/loam-samples/atlas/releases/download/v2.2/Atlas-2.2-mac.zip","artifacts":[{"app":["Atlas.app"]}]}])",
          "application/json");
    // The App Store.
    {
      const fs::path app = install("Ledger", "1.0", "1.1", "appStore", {}, 0.45);
      // A receipt at this place in the bundle is what marks an application as bought from the App
      // Store. No archive is served for it.
      write_file(app / "Contents/_MASReceipt/receipt", "receipt");
      // Only the path is matched, so every lookup gets this one result whatever its query asks
      // for.
      serve("/lookup",
            R"({"resultCount":1,"results":[{"kind":"mac-software","bundleId":"org.loam-samples.ledger","version":"1.1",)"
            R"("trackId":1234567890,"trackViewUrl":"https://)" LOAM_APPSTORE_WEB_HOST R"(/app/ledger/id1234567890",)"
            R"("releaseNotes":"Budgets by month.","currentVersionReleaseDate":"2026-12-03T10:00:00Z","minimumOsVersion":"12.0"}]})",
            "application/json");
    }
    // Loam itself is up to date; the maker's service takes pings and reports.
    serve("/repos/larchmere-studio/loamapp/releases/latest",
          R"({"tag_name":"v)" LOAM_VERSION R"(","html_url":"https://)" LOAM_GITHUB_WEB_HOST
          R"(/larchmere-studio/loamapp/releases/tag/v)" LOAM_VERSION R"(","body":"","assets":[]})",
          "application/json");
  }

  void build_tools() {
    namespace t = loam_core::testing;
    // The system version 14.4.1 is above the 12.0 that the bundles and feeds require.
    tools.add_script(tool::sw_vers,
                     "case \"$1\" in -productVersion) echo 14.4.1 ;; -buildVersion) echo 23E224 ;; "
                     "*) printf 'ProductName:\\tmacOS\\nProductVersion:\\t14.4.1\\n' ;; esac\n");
    tools.add_script(tool::defaults,
                     "if [ \"$1 $2 $3\" = 'read -g AppleLocale' ]; then echo en_US; else exit 1; fi\n");
    // sips hands out the PNG that stands beside the icon file.
    tools.add_script(tool::sips,
                     "while [ $# -gt 3 ]; do shift; done\n"
                     "exec cp \"${1%.icns}.png\" \"$3\"\n");
    t::add_codesign(tools);
    t::add_spctl(tools);
    t::add_ditto(tools);
    t::add_osascript(tools);
    t::add_pgrep(tools);
    t::add_hdiutil(tools, {});
    tools.add(tool::open);
    tools.add(tool::installer);
    tools.add(tool::pkgutil);
    // Notes the call, then drops the first argument, whatever it is, and copies with -R in its
    // place. Callers must therefore pass their options as exactly one leading word.
    tools.add_script(tool::cp, tools.record_calls(tool::cp) + "shift\nexec cp -R \"$@\"\n");
    // Reports 400000000 free blocks of 1024 bytes, about 410 GB, however full the real disk is.
    tools.add(tool::df,
              "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n"
              "/dev/disk1s1   976490576 500000000 400000000    56% 1000 2000 1%   /\n");
    // Both usual Homebrew places lead to a path that is not created here, so a real brew on the
    // test machine stays out of the world.
    tools.link(tool::brew_arm, root / "no-homebrew/brew");
    tools.link(tool::brew_intel, root / "no-homebrew/brew");
  }

  void start_server() {
    // Runs before normal routing. It captures this, which stays valid because Impl lives on the
    // heap, and reads `files` without a lock, so the table must be filled before the server
    // starts.
    server.server().set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      // Posts under /api/ get an empty object whatever they carry. A GET for /api/cask.json passes
      // this test and is answered from the table.
      if (request.method == "POST" && request.path.starts_with("/api/")) {
        response.status = 200;
        response.set_content("{}", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      const auto found = files.find(request.path);
      if (found == files.end()) return httplib::Server::HandlerResponse::Unhandled;
      const auto& [body, type] = found->second;
      response.status = 200;
      response.set_content(body, type);
      return httplib::Server::HandlerResponse::Handled;
    });
    server.start();
  }
};

SampleWorld::SampleWorld(const fs::path& root) : impl_(std::make_unique<Impl>()) {
  // Must come before any other libsodium call. It answers 1 when the library was already set up,
  // so only a negative value is a failure.
  require(sodium_init() >= 0, "libsodium");
  impl_->root = root;
  impl_->public_key.resize(crypto_sign_PUBLICKEYBYTES);
  impl_->secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(impl_->public_key.data()),
                      reinterpret_cast<unsigned char*>(impl_->secret_key.data()));
  fs::create_directories(impl_->home());
  write_settings(impl_->home());
  impl_->build_tools();
  impl_->build_apps();
  impl_->start_server();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
SampleWorld::~SampleWorld() = default;

fs::path SampleWorld::home() const { return impl_->home(); }

const std::vector<SampleApp>& SampleWorld::apps() const { return impl_->apps; }

fs::path SampleWorld::ca_file() const { return impl_->certificates.ca_file(); }

std::vector<std::string> SampleWorld::connect_to() const {
  std::vector<std::string> out;
  for (const auto& host : kServiceHosts)
    out.push_back(host + ":443:127.0.0.1:" + std::to_string(impl_->server.port()));
  return out;
}

// The entries point at this world's files and port, so the world must outlive the program started
// with them.
std::vector<std::string> SampleWorld::environment() const {
  auto lines = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += item + "\n";
    return text;
  };
  std::vector<std::string> tools;
  for (const std::string_view path :
       {tool::hdiutil, tool::codesign, tool::spctl, tool::pkgutil, tool::installer, tool::ditto, tool::cp, tool::tar,
        tool::shasum, tool::osascript, tool::pgrep, tool::df, tool::sw_vers, tool::defaults, tool::date, tool::sips,
        tool::open, tool::sh, tool::chmod, tool::rm, tool::mv, tool::sync, tool::sleep, tool::kill, tool::brew_arm,
        tool::brew_intel}) {
    const std::string target = loam_core::util::tool_path(path);
    // Only tools that have a replacement are listed, as "real path=replacement"; for the others
    // tool_path answers the path unchanged.
    if (target != path) tools.push_back(std::string(path) + "=" + target);
  }
  return {"HOME=" + home().native(), "LOAM_TEST_TOOLS=" + lines(tools), "LOAM_TEST_CA_FILE=" + ca_file().native(),
          "LOAM_TEST_CONNECT_TO=" + lines(connect_to())};
}

}  // namespace loam_lib::testing
