// The store on disk: directories, device lookup, stored builds.
#include "BirdWriter.h"
#include "FileFixtures.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "UpdaterStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace bird = qbsim::bird;
namespace fs = std::filesystem;
using qbtest::LogCapture;
using qbtest::ReadFile;
using qbtest::TempDir;

namespace {

// Runs the action and returns the message of any std::runtime_error it throws, so a test can
// compare the exact text; other exception types are not caught and fail the test themselves.
std::string raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing raised)";
}

// The names are sorted so that the comparison does not depend on the order in which the store
// returns its items.
std::vector<std::string> names(const std::vector<UpdaterStoreItem>& items) {
    std::vector<std::string> out;
    for (const UpdaterStoreItem& item : items) {
        out.push_back(item.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(UpdaterStoreBase, CreatesTheBaseDirectoryWithItsParents) {
    TempDir dir;
    // None of the parents of "updater" exist yet, so the constructor has to create the whole
    // chain.
    std::string base = dir / "one/two/three/updater";
    {
        LogCapture log(DEBUG_Updater);
        UpdaterStore store(base);
        EXPECT_EQ(store.BasePath(), base);
        EXPECT_EQ(log.text(), "UpdaterStore: Created directory [" + base + "].\n");
    }
    EXPECT_TRUE(fs::is_directory(base));
    // Masking with perms::all drops the special bits, leaving rwxr-xr-x as the expected mode.
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    // A second store over the existing directory neither raises nor creates anything; it only logs
    // that the directory is there.
    LogCapture log(DEBUG_Updater);
    UpdaterStore again(base);
    EXPECT_EQ(log.text(), "UpdaterStore: [" + base + "] already exists.\n");
}

TEST(UpdaterStoreBase, FileInTheWayIsAnError) {
    TempDir dir;
    qbtest::WriteText(dir / "file", "x");
    EXPECT_EQ(raised([&] { UpdaterStore store(dir / "file"); }),
              "UpdaterStore: " + (dir / "file") + " exists and is a file");
    // A path below a regular file cannot be created, and the message carries the error number
    // exactly as shown.
    EXPECT_EQ(raised([&] { UpdaterStore store(dir / "file/below"); }),
              "UpdaterStore: Could not create directory " + (dir / "file/below") + " error 12");

    UpdaterStore store(dir / "base");
    // The serial 0x0000ABCD becomes the eight-digit name "0000ABCD", leading zeros kept, so this
    // file sits where the device directory would go.
    qbtest::WriteText(dir / "base/0000ABCD", "x");
    EXPECT_EQ(raised([&] { store.AddDevice(0x0000ABCD); }),
              "UpdaterStore: " + (dir / "base/0000ABCD") + " exists and is a file");
}

TEST(UpdaterStoreDevice, AddDeviceMakesTheDirectoryAndItsAttributeFile) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    // The item's path is the base, not the device directory; the name is the serial in upper-case
    // hex.
    UpdaterStoreItem item = store.AddDevice(0x40F5849A);
    EXPECT_EQ(item.path, dir / "base");
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    std::string settings = ReadFile(dir / "base/40F5849A/.settings");
    // Exactly two lines: CREATED_TIME first, UPDATED_TIME second.
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 2);
    EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u);
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);

    // A second time the existing attributes are loaded, not made anew.
    item.attributes.Add("LATEST_DOWNLOAD", "12345.bird");
    // After this save, a second AddDevice should load the stored value, and the creation time
    // should not change.
    item.attributes.Save();
    UpdaterStoreItem again = store.AddDevice(0x40F5849A);
    EXPECT_EQ(again.attributes.GetString("LATEST_DOWNLOAD"), "12345.bird");
    EXPECT_EQ(again.attributes.GetString("CREATED_TIME"),
              item.attributes.GetString("CREATED_TIME"));

    // A default item has no kind, is not valid and has no attributes.
    UpdaterStoreItem none;
    EXPECT_EQ(none.kind, STORE_ITEM_NONE);
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(none.attributes.Entries().empty());
}

// The name sought must be the entry's own name: neither a longer name that
// contains it nor a base path that happens to contain it may match.
TEST(UpdaterStoreDevice, FindDeviceMatchesTheWholeEntryName) {
    TempDir dir;
    // The base path itself contains the serial, so matching the serial against the full path would
    // find a device that was never added.
    std::string base = dir / "store-0000ABCD";
    UpdaterStore store(base);
    // Decoys: one entry has the serial followed by a suffix, the other has a digit in front of it.
    fs::create_directory(base + "/0000ABCD.old");
    fs::create_directory(base + "/10000ABCD");

    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x0000ABCD, &item));
    EXPECT_FALSE(item.IsValid());
    // The string overload with a null output pointer; "." is the directory's own entry and must
    // not count as a device.
    EXPECT_FALSE(store.FindDevice(std::string("."), nullptr));

    store.AddDevice(0x0000ABCD);
    LogCapture log(DEBUG_Updater);
    // The overload that takes the item by reference fills in path, name, kind and the loaded
    // attributes.
    EXPECT_TRUE(store.FindDevice(0x0000ABCD, item));
    EXPECT_EQ(item.path, base);
    EXPECT_EQ(item.name, "0000ABCD");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.attributes["CREATED_TIME"].has_value());
    std::string text = log.text();
    EXPECT_NE(text.find("_find_item([" + base + "/0000ABCD], 1, "), std::string::npos) << text;
    EXPECT_NE(text.find(") searching for 0000ABCD\n"), std::string::npos);
    EXPECT_NE(text.find("UpdaterStore: FindDevice Found 0000ABCD.\n"), std::string::npos);

    // The overload without an output only reports whether the device exists.
    EXPECT_TRUE(store.FindDevice(0x0000ABCD));
    LogCapture missing(DEBUG_Updater);
    EXPECT_FALSE(store.FindDevice(0x12345678));
    EXPECT_NE(missing.text().find("UpdaterStore: FindDevice Not Found 12345678.\n"),
              std::string::npos);
}

TEST(UpdaterStoreDevice, FindLocalBuildsListsTheStoredFiles) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    std::vector<UpdaterStoreItem> items;
    // A device that was never added is not an error: the call succeeds with an empty list.
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
    EXPECT_TRUE(items.empty());

    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(device.WriteFile("12345.bird", bytes, sizeof bytes), aErrNone);
    ASSERT_EQ(device.WriteFile("12350.bird", bytes, sizeof bytes), aErrNone);
    // A dot-prefixed temporary file of the kind a crash leaves must not be listed as a build.
    qbtest::WriteText(dir / "base/40F5849A/.12360.bird.tmp999-0", "left by a crash");

    LogCapture log(DEBUG_Updater | DEBUG_Attributes);
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
    EXPECT_EQ(names(items), (std::vector<std::string>{"12345.bird", "12350.bird"}));
    for (const UpdaterStoreItem& item : items) {
        EXPECT_EQ(item.path, dir / "base/40F5849A");
        EXPECT_EQ(item.kind, STORE_ITEM_FILE);
        // Each file item gets its own attributes, yet the creation time is present even though no
        // attribute file can exist below a regular file.
        EXPECT_TRUE(item.attributes["CREATED_TIME"].has_value());
    }
    std::string text = log.text();
    EXPECT_NE(text.find("_find_items([" + (dir / "base/40F5849A/12345.bird") + "], 0, 3)\n"),
              std::string::npos)
        << text;
    // The attribute path runs through a file: both attribute errors, no file.
    EXPECT_NE(text.find("Attibutes: Error - cannot open attributes file: '" +
                        (dir / "base/40F5849A/12345.bird/.settings") + "' (20)\n"),
              std::string::npos);
    EXPECT_NE(text.find("Attibutes: Error - cannot open attributes file for writting: '" +
                        (dir / "base/40F5849A/12345.bird/.settings") + "' (20)\n"),
              std::string::npos);
    // The failed attribute write must not turn the build into a directory or remove it.
    EXPECT_TRUE(fs::is_regular_file(dir / "base/40F5849A/12345.bird"));
}

TEST(UpdaterStoreFiles, ReadBirdFileChecksTheHeaderFirst) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    std::string folder = dir / "base/40F5849A";

    bird::Description d;
    d.Info("12345", "1.4.2", "40F5849A", "QB").Firmware(0, {1, 2, 3, 4});
    bird::WriteFile(folder + "/12345.bird", d);
    // The build number is taken from the file's info section, and the path is the device directory
    // joined with the name.
    BirdFile file = device.ReadBirdFile("12345.bird");
    EXPECT_EQ(file.GetBuild(), 12345u);
    EXPECT_EQ(file.GetPath(), folder + "/12345.bird");

    qbtest::WriteText(folder + "/text.bird", "<html>not a bird</html>");
    // Text that is not a BIRD file and a file that does not exist both fail the header check with
    // the same message.
    EXPECT_EQ(raised([&] { device.ReadBirdFile("text.bird"); }),
              "Invalid bird " + folder + "/text.bird");
    EXPECT_EQ(raised([&] { device.ReadBirdFile("none.bird"); }),
              "Invalid bird " + folder + "/none.bird");
    // The file is cut short so that the header check passes and the data load fails, which the
    // different message shows.
    d.fileCut = 20;
    bird::WriteFile(folder + "/cut.bird", d);
    EXPECT_EQ(raised([&] { device.ReadBirdFile("cut.bird"); }), "Failed to load bird data");
}

TEST(UpdaterStoreFiles, WriteFileReplacesTheWholeFile) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    std::string folder = dir / "base/40F5849A";

    // A null buffer with a non-zero length is refused before anything is created.
    EXPECT_EQ(device.WriteFile("1.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(fs::exists(folder + "/1.bird"));

    const std::string longer = "a longer first content";
    ASSERT_EQ(device.WriteFile("1.bird", longer.data(), longer.size()), aErrNone);
    // The shorter second write must leave no trailing bytes of the longer first one, so the file
    // is replaced, not overwritten in place.
    ASSERT_EQ(device.WriteFile("1.bird", "short", 5), aErrNone);
    EXPECT_EQ(ReadFile(folder + "/1.bird"), "short");
    // A zero-length write is allowed and produces an empty file.
    ASSERT_EQ(device.WriteFile("empty.bird", "", 0), aErrNone);
    EXPECT_EQ(fs::file_size(folder + "/empty.bird"), 0u);

    fs::create_directory(folder + "/sub");
    // A directory already holds the name, so the write is refused.
    EXPECT_EQ(device.WriteFile("sub", "x", 1), aErrNotFound);
    // This item names a device directory that does not exist, so there is nowhere to write.
    UpdaterStoreItem gone(dir / "base", "FFFFFFFF", STORE_ITEM_DIRECTORY);
    fs::remove_all(folder + "/../FFFFFFFF");
    EXPECT_EQ(gone.WriteFile("1.bird", "x", 1), aErrNotFound);

    std::vector<std::string> entries = qbtest::ListNames(dir / "base/40F5849A");
    // The exact list shows that none of the writes, failed or not, left a temporary file behind.
    EXPECT_EQ(entries, (std::vector<std::string>{".settings", "1.bird", "empty.bird", "sub"}));
}

// A full disk while a build is stored must leave the earlier file whole.
TEST(UpdaterStoreFiles, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    std::string path = dir / "base/40F5849A/12345.bird";
    std::vector<uint8_t> old = bird::BuildFile(bird::Description().Firmware(0, {1, 2, 3}));
    ASSERT_EQ(device.WriteFile("12345.bird", old.data(), old.size()), aErrNone);

    std::vector<uint8_t> big = bird::Generate(bird::Fill::Random, 256 * 1024, 1);
    {
        // Inside this scope the process may not write files longer than 64 KiB, so the 256 KiB
        // write fails partway through.
        qbtest::FileSizeLimit full(64 * 1024);
        EXPECT_EQ(device.WriteFile("12345.bird", big.data(), big.size()), aErrIO);
    }
    EXPECT_EQ(qbtest::ReadBytes(path), old);
    std::vector<std::string> entries = qbtest::ListNames(dir / "base/40F5849A");
    // The partly written temporary file has been removed as well.
    EXPECT_EQ(entries, (std::vector<std::string>{".settings", "12345.bird"}));
}

// A process killed in the middle of storing a file leaves its temporary
// file; the next replacement of that file removes it once its process is
// gone, and leaves those of running processes and of other files alone.
TEST(UpdaterStoreFiles, AReplacementRemovesTheTemporaryFileOfAKilledOne) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const std::string folder = dir / "base/40F5849A/";
    // The child exits at once and is reaped, so its pid names a process that is gone.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    const std::string mine = std::to_string(getpid());
    const std::string random = "-0123456789ab";
    // Only the first name matches the replaced file, a gone pid and a full twelve-character random
    // suffix. The others are, in order: a live process (this one), pid 1, another build, a suffix
    // that is too short, an extra name component, and a temporary attribute file.
    const std::vector<std::string> left = {".12345.bird." + dead + random,
                                           ".12345.bird." + mine + random,
                                           ".12345.bird.1" + random,
                                           ".12350.bird." + dead + random,
                                           ".12345.bird." + dead + "-0123456789",
                                           ".12345.bird.5." + dead + random,
                                           "..settings." + dead + random};
    for (const std::string& name : left) {
        qbtest::WriteText(folder + name, "half a file");
    }
    ASSERT_EQ(device.WriteFile("12345.bird", "x", 1), aErrNone);
    // Only the first entry was removed; the loop checks that the others, from the second on, are
    // still there.
    EXPECT_FALSE(fs::exists(folder + left[0]));
    for (size_t i = 1; i < left.size(); ++i) {
        EXPECT_TRUE(fs::exists(folder + left[i])) << left[i];
    }
    device.attributes.Add("LATEST_DOWNLOAD", "12345.bird");
    // Saving the attributes replaces .settings, and that replacement removes the attribute file's
    // temporary left by the dead pid.
    device.attributes.Save();
    EXPECT_FALSE(fs::exists(folder + left.back()));
    EXPECT_EQ(ReadFile(folder + "12345.bird"), "x");
}

// The temporary file of a replacement is made afresh under a name nobody
// can guess: a symbolic link planted where it might be made (here at every
// name such a file could have had in this process) is never written through.
TEST(UpdaterStoreFiles, WriteFileNeverWritesThroughAPlantedLink) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const std::string folder = dir / "base/40F5849A";
    const std::string victim = dir / "victim";
    qbtest::WriteText(victim, "not to be touched");
    // Each link sits at a name of the form pid plus counter, and the counter runs 0 to 999 for
    // this process.
    for (int n = 0; n < 1000; ++n) {
        fs::create_symlink(victim, folder + "/.12345.bird.tmp" + std::to_string(getpid()) + "-" +
                                       std::to_string(n));
    }
    ASSERT_EQ(device.WriteFile("12345.bird", "new build", 9), aErrNone);
    EXPECT_EQ(ReadFile(folder + "/12345.bird"), "new build");
    // The final name is a new regular file: the write did not go through a link, and the link was
    // not renamed into place.
    EXPECT_FALSE(fs::is_symlink(folder + "/12345.bird"));
    EXPECT_EQ(ReadFile(victim), "not to be touched");
    // The 1000 links, .settings and the build; the write left no temporary file of its own.
    EXPECT_EQ(qbtest::ListNames(folder).size(), 1000u + 2); // nothing else was left
}

TEST(UpdaterStoreFiles, FileExistsMatchesWholeNames) {
    TempDir dir;
    UpdaterStore store(dir / "base");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    ASSERT_EQ(device.WriteFile("12345.bird", "x", 1), aErrNone);
    EXPECT_TRUE(device.FileExists("12345.bird"));
    // The attribute file counts as a file of the device.
    EXPECT_TRUE(device.FileExists(".settings"));
    EXPECT_FALSE(device.FileExists("12345"));
    // A name is found only when it matches a whole entry; a suffix of it or a part of it is not
    // found, and neither is the device's own serial.
    EXPECT_FALSE(device.FileExists("2345.bird"));
    EXPECT_FALSE(device.FileExists("40F5849A"));
}
