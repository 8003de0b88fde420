/*
 * Checks format detection, the bundle search and unpacking, each on small files and folders made
 * in temporary directories. The detection tests use tables of names or bytes, and the search tests
 * build folder trees and compare the path that comes back. The unpacking tests run real zip and
 * tar commands on a fixture tree, while ditto and hdiutil are fakes that record their calls. Those
 * records show what a result can't, such as whether an image was detached after a failure.
 */
#include "core/update/unpack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/testing/bundles.hpp"
#include "core/testing/bytes_read.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::make_bundle;
using testing::TempDir;
using testing::write_file;

TEST(FormatFromName, EndingsInAnyCase) {
  // The refused names matter as much as the accepted ones: ".gz" alone doesn't promise a tar
  // archive, and "a.dmg.part" shows that only the very end of the name counts.
  const std::pair<const char*, std::optional<Format>> cases[] = {
      {"/s/0/My App.dmg", Format::disk_image},
      {"/s/0/APP-2.0.DMG", Format::disk_image},
      {"/s/0/a.Zip", Format::zip},
      {"/s/0/a.pkg", Format::package},
      {"/s/0/a.mpkg", Format::package},
      {"/s/0/a.P\xE2\x84\xAAG", Format::package},  // KELVIN SIGN lower-cases to "k"
      {"/s/0/a.tar.gz", Format::tar},
      {"/s/0/a.tgz", Format::tar},
      {"/s/0/a.tar.bz2", Format::tar},
      {"/s/0/a.TBZ", Format::tar},
      {"/s/0/a.tar.xz", Format::tar},
      {"/s/0/a.txz", Format::tar},
      {"/s/0/a.tar", std::nullopt},  // plain tar archives are not unpacked
      {"/s/0/a.gz", std::nullopt},
      {"/s/0/a.dmg.part", std::nullopt},
      {"/s/0/download", std::nullopt},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(format_from_name(path), format) << path;
}

// Makes a file of exactly `size` bytes that starts with `head` and has "koly" starting
// `koly_from_end` bytes before its end. With 4096 and 512 the mark lies at 3584, where the trailer
// is looked for; 511 and 513 put it one byte too late or too early.
std::string with_trailer(std::string head, std::size_t size, std::size_t koly_from_end) {
  head.resize(size, '\0');
  head.replace(size - koly_from_end, 4, "koly");
  return head;
}

TEST(FormatFromContents, LeadingSignaturesAndTheDiskImageTrailer) {
  TempDir dir;
  const std::string zip("PK\x03\x04", 4);
  // Strings built with a length keep their zero bytes, while plain literals stop at the first one,
  // so the "xar!" entry is a file of just four bytes. The 512-byte entry is the smallest file that
  // can hold a trailer, which then starts at offset 0.
  const std::pair<std::string, std::optional<Format>> cases[] = {
      {zip + "rest", Format::zip},
      {"xar!\0\x1c", Format::package},
      {with_trailer("", 4096, 512), Format::disk_image},
      {with_trailer("", 512, 512), Format::disk_image},
      {with_trailer("", 4096, 511), std::nullopt},
      {with_trailer("", 4096, 513), std::nullopt},
      {std::string("\x1F\x8B\x08", 3), Format::tar},
      {"BZh91AY", Format::tar},
      {std::string("\xFD\x37zXZ\0", 6), Format::tar},
      {std::string("\xFD\x37zX", 4), std::nullopt},
      {"PK\x05\x06", std::nullopt},  // an empty zip archive holds nothing
      {"ustar", std::nullopt},
      {"", std::nullopt},
      {with_trailer(zip, 4096, 512), Format::zip},                // signature first
      {with_trailer("\x1F\x8B", 4096, 512), Format::disk_image},  // trailer before tar
  };
  int n = 0;
  for (const auto& [bytes, format] : cases) {
    const auto file = write_file(dir / std::to_string(n++), bytes);
    // n has already moved on to the next file, so n - 1 is the number of the case that failed.
    EXPECT_EQ(format_from_contents(file), format) << n - 1;
  }
  EXPECT_EQ(format_from_contents(dir / "missing"), std::nullopt);
  // A folder can be opened for reading but is no regular file, so it gives no format rather than
  // an error.
  EXPECT_EQ(format_from_contents(dir.path()), std::nullopt);
}

TEST(FormatFromContents, ReadsOnlyTheBytesItNeeds) {
  // A sparse 6 GiB file: reading it whole would take minutes and gigabytes.
  TempDir dir;
  // The name has no ending, so download_format has to go on to the contents.
  const auto file = dir / "download";
  // The shift is done in off_t, as 6 GiB doesn't fit in a 32-bit int.
  const off_t size = off_t{6} << 30;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // A gzip signature at the front and a trailer at the back: the expected answer shows that the
  // trailer was really read and came first.
  ASSERT_EQ(::pwrite(fd, "\x1F\x8B", 2, 0), 2);
  // Writing far past the end leaves a hole that takes up no real space; ftruncate then sets the
  // full length, so that the mark is exactly 512 bytes from the end.
  ASSERT_EQ(::pwrite(fd, "koly", 4, size - 512), 4);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // The counter runs on from earlier reads, so only the difference counts. The limit of 64 KiB
  // leaves ample room beyond the 8 leading bytes and 4 trailer bytes that are needed.
  const auto before = testing::bytes_read_so_far();
  EXPECT_EQ(download_format(file), Format::disk_image);
  EXPECT_LT(testing::bytes_read_so_far() - before, 64u << 10);
}

TEST(DownloadFormat, NameFirstThenContents) {
  TempDir dir;
  // A name ending decides even when the contents say otherwise.
  EXPECT_EQ(download_format(write_file(dir / "App.dmg", "PK\x03\x04")), Format::disk_image);
  EXPECT_EQ(download_format(write_file(dir / "download", "PK\x03\x04")), Format::zip);
  // An unknown ending decides nothing; the contents are still read, and here they match no
  // signature either.
  EXPECT_EQ(download_format(write_file(dir / "App.bin", "MZ")).error(),
            "Loam doesn't recognise this download's format");
  // A file that can't be opened ends in the same message as one with unknown contents, because
  // format_from_contents gives none for both.
  EXPECT_EQ(download_format(dir / "missing").error(),
            "Loam doesn't recognise this download's format");
}

// A temporary folder stands for an unpacked download. bundle() puts an application at a path
// inside it, by default with the id that find() looks for, so a test names an id only when it
// should not match.
class FindApp : public ::testing::Test {
 protected:
  fs::path bundle(const fs::path& where, std::string_view id = "com.example.app") {
    return make_bundle(dir_.path() / where, id, "2.0");
  }
  Result<Unpacked> find() { return find_app_in(dir_.path(), "com.example.app"); }

  TempDir dir_;
};

TEST_F(FindApp, AtTheTopAndTwoLevelsDown) {
  bundle("Example.app");
  EXPECT_EQ(find(), Unpacked(unpacked::App{dir_ / "Example.app"}));

  TempDir deeper;
  // "a" is searched at depth 1 and "b" at depth 2, the deepest level that is still read.
  make_bundle(deeper / "a" / "b" / "Example.app", "com.example.app", "2.0");
  EXPECT_EQ(find_app_in(deeper.path(), "com.example.app"),
            Unpacked(unpacked::App{deeper / "a" / "b" / "Example.app"}));
}

TEST_F(FindApp, ThreeLevelsDownIsTooDeep) {
  // One folder more than the limit: "b" is read at depth 2, but its subfolder "c" is not queued.
  bundle("a/b/c/Example.app");
  EXPECT_EQ(find().error(), "the download doesn't contain this app");
  EXPECT_EQ(search_app(dir_.path(), "com.example.app", 0), std::nullopt);
  // The same bundle is found when the search starts one level further down.
  EXPECT_EQ(search_app(dir_ / "a", "com.example.app", 0), dir_ / "a/b/c/Example.app");
}

TEST_F(FindApp, TheFolderOwnBundlesComeBeforeItsSubfolders) {
  // The nested bundle has the right id too, so only the order of the search decides between the
  // two.
  bundle("a/Nested.app");
  bundle("Top.app");
  EXPECT_EQ(search_app(dir_.path(), "com.example.app", 0), dir_ / "Top.app");
}

TEST_F(FindApp, OtherBundlesAreSkippedAndNotSearchedInside) {
  bundle("Other.app", "com.example.other");
  // The id inside matches, but it sits in a bundle with another id, and that bundle is not
  // entered.
  bundle("Other.app/Contents/Helpers/Example.app");
  // A bundle that can't be read as an application is still a bundle by its name, so it too stays
  // closed.
  bundle("Broken.app/Contents/Example.app");  // no Info.plist of its own
  EXPECT_EQ(find().error(), "the download doesn't contain this app");

  // The skipped bundles must not end the search: a matching one beside them is still found.
  bundle("Example.app");
  EXPECT_EQ(find(), Unpacked(unpacked::App{dir_ / "Example.app"}));
}

TEST_F(FindApp, SymbolicLinksAreNotFollowed) {
  TempDir elsewhere;
  make_bundle(elsewhere / "Example.app", "com.example.app", "2.0");
  // Three links, one for each way out of the folder: straight to a matching bundle, to a folder
  // that holds one, and to an installer package. Each target would be accepted if it were really
  // there.
  fs::create_directory_symlink(elsewhere / "Example.app", dir_ / "Example.app");
  fs::create_directory_symlink(elsewhere.path(), dir_ / "Applications");
  write_file(elsewhere / "Setup.pkg", "xar!");
  fs::create_symlink(elsewhere / "Setup.pkg", dir_ / "Setup.pkg");
  EXPECT_EQ(find().error(), "the download doesn't contain this app");
}

TEST_F(FindApp, PackagesOnlyAtTheTop) {
  // Three things that must not count: a package below the top folder, an ending in capitals, and a
  // name that is nothing but ".pkg".
  write_file(dir_ / "sub" / "Install.pkg", "xar!");
  write_file(dir_ / "Readme.PKG", "upper case is not a package");
  write_file(dir_ / ".pkg", "a hidden file without extension");
  EXPECT_EQ(find().error(), "the download doesn't contain this app");

  // A package may also be a folder, and the search for applications before it passes over it
  // without a match.
  fs::create_directories(dir_ / "Install.mpkg" / "Contents");
  EXPECT_EQ(find(), Unpacked(unpacked::Pkg{dir_ / "Install.mpkg"}));
}

TEST_F(FindApp, AnApplicationWinsOverAPackage) {
  // The package is at the top and the application two levels down, so kind outweighs closeness.
  write_file(dir_ / "Install.pkg", "xar!");
  bundle("x/y/Example.app");
  EXPECT_EQ(find(), Unpacked(unpacked::App{dir_ / "x/y/Example.app"}));
}

TEST_F(FindApp, AMissingFolderGivesTheSystemError) {
  // search_app treats an unreadable folder as one without a match; the error comes from the second
  // listing, the one made for packages.
  const auto missing = find_app_in(dir_ / "gone", "com.example.app");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

// Unpacking through the fake tools: a disk image "mounted" at a fixture folder, and archives
// made from fixture trees with zip and tar.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::add_ditto(tools_);
    tools_.link(util::tool::tar, "/usr/bin/tar");
    // unpack expects the target folder to exist, and stage() creates it in real use.
    std::filesystem::create_directories(into_);
  }

  // Packs the fixture tree `tree` with a shell command run inside it.
  fs::path pack(const std::string& command, const std::string& name) {
    const auto archive = dir_ / name;
    // Runs inside the tree with "." as the last argument, so the archive holds relative paths and
    // unpacks straight into the target. The command must take the archive's name next, as "zip
    // -qry" and "tar -czf" do.
    const auto packed = util::run_process(
        "/bin/sh", {"-c", "cd " + testing::sh_quote(tree_.string()) + " && " + command + " " +
                              testing::sh_quote(archive.string()) + " ."});
    EXPECT_TRUE(packed && packed->status.success()) << (packed ? packed->err : packed.error());
    return archive;
  }

  std::vector<std::vector<std::string>> detaches() const {
    std::vector<std::vector<std::string>> found;
    for (const auto& call : tools_.calls(util::tool::hdiutil)) {
      if (!call.empty() && call[0] == "detach") found.push_back(call);
    }
    return found;
  }

  FakeTools tools_;
  TempDir dir_;
  // The paths from here on are built from dir_, so they have to stay below it.
  fs::path tree_ = dir_ / "tree";
  fs::path volume_ = dir_ / "Volumes" / "Example";
  fs::path image_ = testing::write_file(dir_ / "Example.dmg", "image");
  fs::path into_ = dir_ / "unpacked";
};

TEST_F(Unpack, ZipAndTarArchivesAreSearchedAfterExtraction) {
  make_bundle(tree_ / "Example 2.0" / "Example.app", "com.example.app", "2.0");
  const auto zip = pack("zip -qry", "Example.zip");
  EXPECT_EQ(unpack(Format::zip, zip, into_, "com.example.app"),
            Unpacked(unpacked::App{into_ / "Example 2.0" / "Example.app"}));
  // One single ditto call, with the archive before the target folder.
  EXPECT_EQ(tools_.calls(util::tool::ditto),
            (std::vector<std::vector<std::string>>{{"-x", "-k", zip.string(), into_.string()}}));

  // The three commands write gzip, bzip2 and xz, all under the same neutral name, so tar has to
  // recognise the compression from the bytes. Each archive gets a fresh folder; in into_ the
  // bundle from the zip would already be there to find.
  for (const char* command : {"tar -czf", "tar -cjf", "tar -cJf"}) {
    TempDir other;
    const auto tar = pack(command, "Example.tar");
    EXPECT_EQ(unpack(Format::tar, tar, other.path(), "com.example.app"),
              Unpacked(unpacked::App{other / "Example 2.0" / "Example.app"}))
        << command;
  }
}

TEST_F(Unpack, ToolErrorsArePassedOn) {
  // The signature is right but the rest is no archive, so the failure comes from the tool and not
  // from the choice of format.
  const auto broken = testing::write_file(dir_ / "broken.zip", "PK\x03\x04 not really");
  const auto zip = unpack(Format::zip, broken, into_, "com.example.app");
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().starts_with("ditto: ")) << zip.error();
  EXPECT_TRUE(zip.error().ends_with(broken.string() + ": cannot unpack")) << zip.error();
  const auto tar = unpack(Format::tar, broken, into_, "com.example.app");
  ASSERT_FALSE(tar);
  EXPECT_TRUE(tar.error().starts_with("tar: ")) << tar.error();
}

TEST_F(Unpack, APackageIsItsOwnResult) {
  // Setup.pkg is never created: the path is handed back without looking at the file.
  EXPECT_EQ(unpack(Format::package, dir_ / "Setup.pkg", into_, "com.example.app"),
            Unpacked(unpacked::Pkg{dir_ / "Setup.pkg"}));
  EXPECT_TRUE(tools_.calls(util::tool::ditto).empty());
}

TEST_F(Unpack, DiskImageItemIsCopiedOutAndTheImageDetached) {
  testing::add_hdiutil(tools_, {.mount_point = volume_});
  make_bundle(volume_ / "Example.app", "com.example.app", "2.0");
  testing::write_file(volume_ / "Example.app" / "Contents" / "MacOS" / "Example", "binary");
  EXPECT_EQ(unpack(Format::disk_image, image_, into_, "com.example.app"),
            Unpacked(unpacked::App{into_ / "Example.app"}));
  EXPECT_EQ(testing::read_file(into_ / "Example.app" / "Contents" / "MacOS" / "Example"), "binary");
  // The attach step feeds a "Y" to hdiutil's standard input, so an image that asks for agreement
  // doesn't stop the update.
  EXPECT_EQ(testing::hdiutil_input(tools_), "Y\n");
  // Exactly one detach, and for the volume that was mounted.
  EXPECT_EQ(detaches(),
            (std::vector<std::vector<std::string>>{{"detach", "-force", volume_.string()}}));
}

TEST_F(Unpack, DiskImageIsDetachedWhenNothingIsFound) {
  testing::add_hdiutil(tools_, {.mount_point = volume_});
  make_bundle(volume_ / "Other.app", "com.example.other", "2.0");
  EXPECT_EQ(unpack(Format::disk_image, image_, into_, "com.example.app").error(),
            "the download doesn't contain this app");
  EXPECT_EQ(detaches(),
            (std::vector<std::vector<std::string>>{{"detach", "-force", volume_.string()}}));
  // Nothing was found, so nothing may have been copied either.
  EXPECT_TRUE(tools_.calls(util::tool::ditto).empty());
}

TEST_F(Unpack, DiskImageIsDetachedWhenTheCopyFails) {
  testing::add_hdiutil(tools_, {.mount_point = volume_});
  // A package in folder form, found because the volume has no matching application. The copy is
  // then made to fail, which leaves the function by a different return than the test before it.
  fs::create_directories(volume_ / "Example.pkg");
  testing::make_copy_fail(volume_ / "Example.pkg");
  EXPECT_EQ(unpack(Format::disk_image, image_, into_, "com.example.app").error(),
            "ditto: ditto: " + (into_ / "Example.pkg").string() + ": No space left on device");
  EXPECT_EQ(detaches(),
            (std::vector<std::vector<std::string>>{{"detach", "-force", volume_.string()}}));
}

TEST_F(Unpack, ADiskImageThatCannotBeMountedIsNotDetached) {
  // The attach error returns before there is a MountedImage, so no destructor runs a detach.
  testing::add_hdiutil(tools_, {.attach_error = "hdiutil: attach failed - corrupt image"});
  EXPECT_EQ(unpack(Format::disk_image, image_, into_, "com.example.app").error(),
            "could not open the disk image: hdiutil: attach failed - corrupt image");
  // Here attaching works but no mount point is reported, which counts as a failure too and leaves
  // nothing to detach.
  testing::add_hdiutil(tools_, {});
  EXPECT_EQ(unpack(Format::disk_image, image_, into_, "com.example.app").error(),
            "the disk image has no volume");
  EXPECT_TRUE(detaches().empty());
}

}  // namespace
}  // namespace loam_core::update
