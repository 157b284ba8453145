// -C (check a BIRD file) and -I (what the store holds for a device): the
// faults a check finds, in process, and both commands as the real program
// runs them. Files come from the BIRD writer of sim/bird.
#include "BirdFile.h"
#include "BirdWriter.h"
#include "FileFixtures.h"
#include "KeyValueStore.h"
#include "ClosedPort.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "UpdaterCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using qbsim::bird::Description;
using qbtest::ProgramResult;
using qbtest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The first line the program prints on every run; each expected stdout below starts with it.
const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)\n";

// Image bytes from the BIRD sim's Counter fill, of the given size.
std::vector<uint8_t> sImage(size_t size) {
    return qbsim::bird::Generate(qbsim::bird::Fill::Counter, size, 1);
}

// A per-device build for 40F5849A of the model Dovran: information, loader
// and firmware.
Description sPerDevice() {
    // In the -C output these become information 64 bytes, loader 104 and firmware 1004. Each image
    // gains 4 bytes for its load address, for example 100 + 4 = 104.
    Description d;
    d.Info("12345", "1.4.2", "40F5849A", "Dovran");
    d.Loader(0x20000000, sImage(100));
    d.Firmware(0x00010000, sImage(1000));
    return d;
}

// A generic build: its serial-number word at 0x10100 and its text at 0x10200
// lie inside the firmware image (0x10000 to 0x10400).
Description sGeneric() {
    // The image spans 1024 = 0x400 bytes from 0x10000, so 0x10100 and 0x10200 fall inside it.
    // SerialOffsets adds a block, listed by -C as 8 bytes.
    Description d;
    d.Info("12350", "1.5.0", "00000000", "Dovran");
    d.Firmware(0x00010000, sImage(1024));
    d.SerialOffsets(0x10100, 0x10200);
    return d;
}

class BirdFaults : public ::testing::Test {
protected:
    // The faults of a file written from the description.
    std::vector<std::string> faults(const Description& description, uint32_t serial = 0,
                                    const char* model = nullptr, bool override = false) {
        // Every call rewrites the same file in the fixture's temporary directory, so one test can
        // check many descriptions one after another.
        const std::string path = dir / "file.bird";
        qbsim::bird::WriteFile(path, description);
        BirdFile bird(path);
        return _bird_faults(bird, serial, model, override);
    }
    TempDir dir;
};

TEST_F(BirdFaults, SoundFilesHaveNone) {
    EXPECT_THAT(faults(sPerDevice()), ElementsAre());
    // A model given as a prefix of the file's model name is accepted. The "Dovrans" case below
    // shows that a longer name is not.
    EXPECT_THAT(faults(sPerDevice(), 0x40F5849A, "Dovran"), ElementsAre());
    // A model name the file's field begins with matches, as in an update.
    EXPECT_THAT(faults(sPerDevice(), 0x40F5849A, "Dov"), ElementsAre());
    EXPECT_THAT(faults(sGeneric()), ElementsAre());
    // A generic build is accepted for a serial it does not name.
    EXPECT_THAT(faults(sGeneric(), 0x2181F0EE, "Dovran"), ElementsAre());
}

TEST_F(BirdFaults, EachFaultIsNamed) {
    struct Case {
        const char* what;
        Description description;
        uint32_t serial;
        const char* model;
        std::vector<std::string> expected;
    };
    // Takes the description by value and returns the changed copy, so each case starts from its
    // own fresh build.
    auto with = [](Description d, auto change) {
        change(d);
        return d;
    };
    // Each case expects its faults in exactly this order. The stream of the sound per-device file
    // is 1195 bytes.
    const Case cases[] = {
        {"count that lies",
         with(sPerDevice(), [](Description& d) { d.declaredCount = 4; }),
         0,
         nullptr,
         {"its block stream declares 4 blocks but holds 3"}},
        {"bytes after the checksum",
         with(sPerDevice(),
              [](Description& d) {
                  // Three bytes past the checksum: 1195 + 3 = 1198.
                  d.trailing = {0, 1, 2};
              }),
         0,
         nullptr,
         {"its block stream is 1198 bytes, but its blocks and checksum take 1195"}},
        {"no checksum",
         with(sPerDevice(), [](Description& d) { d.omitChecksum = true; }),
         0,
         nullptr,
         {"its block stream is 1191 bytes, but its blocks and checksum take 1195"}},
        {"block running past the end",
         with(sPerDevice(), [](Description& d) { d.blocks[2].declaredLength = 5000; }),
         0,
         nullptr,
         {"its block stream declares 3 blocks but holds 2",
          "its block stream is 1195 bytes, but its blocks and checksum take 186",
          "it holds no firmware block"}},
        {"no firmware",
         with(sPerDevice(), [](Description& d) { d.blocks.pop_back(); }),
         0,
         nullptr,
         {"it holds no firmware block"}},
        {"loader without its address",
         with(sPerDevice(), [](Description& d) { d.blocks[1].cut = 3; }),
         0,
         nullptr,
         {"block 2 (loader) is too short for its load address"}},
        {"no information block",
         with(sPerDevice(), [](Description& d) { d.blocks.erase(d.blocks.begin()); }),
         0x40F5849A,
         "Dovran",
         {"it has no information block, so no device would accept it"}},
        {"short information block",
         with(sPerDevice(), [](Description& d) { d.blocks[0].cut = 40; }),
         0,
         nullptr,
         {"its information block is 40 bytes, not 64"}},
        {"no blocks at all",
         Description(),
         0,
         nullptr,
         {"it holds no blocks", "it has no information block, so no device would accept it"}},
        {"another device",
         sPerDevice(),
         0x2181F0EE,
         "Dovran",
         {"it was built for device 40F5849A, not 2181F0EE"}},
        {"no serial number",
         with(sPerDevice(),
              [](Description& d) {
                  // Replaces the information block with one whose serial-number field is empty.
                  d.blocks[0] = Description().Info("1", "1.0", "", "Dovran").blocks[0];
              }),
         0,
         nullptr,
         {"it names no serial number, so no device would accept it"}},
        {"another model",
         sPerDevice(),
         0x40F5849A,
         "Elmtor",
         {"it is for the model Dovran, but device 40F5849A is a Elmtor"}},
        {"a longer model name",
         sPerDevice(),
         0x40F5849A,
         "Dovrans",
         {"it is for the model Dovran, but device 40F5849A is a Dovrans"}},
        {"serial offsets outside the image",
         with(sGeneric(),
              [](Description& d) {
                  // Drops the generic build's offsets block, then adds one whose places miss the
                  // image. A 4-byte word at 0x103FE would run to 0x10401, past the last byte
                  // 0x103FF, and 0x0FFF0 lies below 0x10000.
                  d.blocks.pop_back();
                  d.SerialOffsets(0x103FE, 0x0FFF0);
              }),
         0,
         nullptr,
         {"the serial number's place 0x000103FE lies in no firmware image",
          "the serial-number text's place 0x0000FFF0 lies in no firmware image"}},
        {"serial offsets naming nothing",
         with(sGeneric(),
              [](Description& d) {
                  // Both places are 0, which the check reports as naming no address.
                  d.blocks.pop_back();
                  d.SerialOffsets(0, 0);
              }),
         0x40F5849A,
         "Dovran",
         {"its serial-offsets block names no address, so the serial number cannot be written "
          "into it"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the whole vectors also catches faults that are extra, missing or in a
        // different order.
        EXPECT_EQ(faults(c.description, c.serial, c.model), c.expected);
    }
}

// -OVERRIDE skips the serial-number and model comparisons, as an update
// does, and nothing of the file's structure.
TEST_F(BirdFaults, OverrideSkipsOnlyTheDeviceComparisons) {
    // A wrong serial and a wrong model both pass under override.
    EXPECT_THAT(faults(sPerDevice(), 0x2181F0EE, "Elmtor", true), ElementsAre());
    Description broken = sPerDevice();
    broken.blocks.erase(broken.blocks.begin());
    broken.declaredCount = 7;
    // Under override the missing information block is not reported, but the false count of 7 still
    // is.
    EXPECT_THAT(faults(broken, 0x2181F0EE, "Elmtor", true),
                ElementsAre("its block stream declares 7 blocks but holds 2"));
}

class InspectProgram : public ::testing::Test {
protected:
    // Each run gets the tool path in front and -i with the fixture's own root at the end, so runs
    // never touch a real store. The store lies under root/updater.
    ProgramResult run(std::vector<std::string> args) {
        args.insert(args.begin(), qbtest::ToolPath());
        args.push_back("-i");
        args.push_back(root.path());
        return qbtest::RunProgram(args);
    }
    std::string store() const { return root / "updater"; }
    TempDir root;
    TempDir files;
};

TEST_F(InspectProgram, CheckOfASoundFileShowsWhatItHolds) {
    const std::string path = files / "12345.bird";
    Description d = sPerDevice();
    // Setting flags on the firmware block makes ", flags 1" appear on its line.
    d.blocks[2].flags = 1;
    qbsim::bird::WriteFile(path, d);
    ProgramResult r = run({"-C", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kVersion + "Checking BIRD file " + path +
                         "\n"
                         "Build:          12345\n"
                         "Version:        1.4.2\n"
                         "Serial number:  40F5849A\n"
                         "Model:          Dovran\n"
                         "Blocks:         3\n"
                         "   1  information     64 bytes\n"
                         "   2  loader          104 bytes, load address 0x20000000\n"
                         "   3  firmware        1004 bytes, load address 0x00010000, flags 1\n"
                         "BIRD file is sound\n");

    // A generic build names the places its serial number goes to.
    qbsim::bird::WriteFile(path, sGeneric());
    r = run({"-C", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Serial number:  written into the image for each device "
                                 "(generic build)\n"));
    EXPECT_THAT(r.out, HasSubstr("   3  serial offsets  8 bytes, serial number at 0x00010100, "
                                 "text at 0x00010200\n"));
}

TEST_F(InspectProgram, CheckOfAFileThatCannotBeLoadedGivesTheReason) {
    const std::string path = files / "file.bird";
    // The whole file is built in memory, and the truncated case keeps its first half.
    const auto whole = qbsim::bird::BuildFile(sPerDevice());
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> bytes; // none: no file at all
        std::string reason;
    } cases[] = {
        {"truncated", std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2),
         "its compressed contents cannot be unpacked: they are damaged or cut short"},
        {"not a BIRD file", std::vector<uint8_t>{'b', 'i', 'r', 'd', 1, 0, 2, 3},
         path + " is not a BIRD file: it does not begin with \"bird\" and a format version"},
        {"empty", std::vector<uint8_t>{},
         path + " is not a BIRD file: it does not begin with \"bird\" and a format version"},
        {"missing", std::nullopt, path + " does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is removed before each case, so the missing case finds nothing left from the
        // one before.
        std::filesystem::remove(path);
        if (c.bytes) {
            qbtest::WriteBytes(path, *c.bytes);
        }
        ProgramResult r = run({"-C", "-f", path});
        // A file that cannot be loaded stops output after the "Checking" line. The reason goes to
        // stderr with status 1.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion + "Checking BIRD file " + path + "\n");
        EXPECT_EQ(r.err, "BIRD file check failed: " + c.reason + "\n");
    }
}

TEST_F(InspectProgram, CheckOfAFileWithFaultsShowsItAndEachFault) {
    const std::string path = files / "file.bird";
    Description d = sPerDevice();
    // A count of 9 with the firmware dropped gives two faults, each on its own prefixed stderr
    // line, while stdout still lists the two blocks.
    d.declaredCount = 9;
    d.blocks.pop_back();
    qbsim::bird::WriteFile(path, d);
    ProgramResult r = run({"-C", "-f", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("Blocks:         2\n"));
    EXPECT_EQ(r.err, "BIRD file check failed: its block stream declares 9 blocks but holds 2\n"
                     "BIRD file check failed: it holds no firmware block\n");
}

TEST_F(InspectProgram, CheckNeedsAFile) {
    // Without -f, only the version line is printed and the run fails.
    ProgramResult r = run({"-C"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err,
              "-C must specify the BIRD file to check via -f\n--help for usage information\n");
}

// With -d the file must be for that device, and the device must be there to
// tell its model: on USB only here (-t USB), where nothing is attached.
TEST_F(InspectProgram, CheckForADeviceThatIsNotAttached) {
    const std::string path = files / "file.bird";
    qbsim::bird::WriteFile(path, sPerDevice());
    // The device comparison reports both the serial mismatch and, since nothing is attached on
    // USB, that the model could not be read.
    ProgramResult r = run({"-C", "-f", path, "-d", "2181F0EE", "-t", "USB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "BIRD file check failed: it was built for device 40F5849A, not 2181F0EE\n"
                     "BIRD file check failed: device 2181F0EE was not found on USB, so its model "
                     "could not be compared\n");
    // -OVERRIDE leaves the device alone, as an update does.
    r = run({"-C", "-f", path, "-d", "2181F0EE", "-t", "USB", "-OVERRIDE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Serial number and model checks skipped (-OVERRIDE)\n"
                                 "BIRD file is sound\n"));
}

TEST_F(InspectProgram, InfoOnAnEmptyStore) {
    // A store with nothing in it yields status 0, with one line for a device query and another for
    // the whole store.
    ProgramResult r = run({"-I", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "The store holds nothing for device 40F5849A\n");
    EXPECT_EQ(r.err, "");
    r = run({"-I"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "The store " + store() + " holds no devices\n");
    // Looking created nothing but the store itself.
    EXPECT_THAT(qbtest::ListNames(store()), ElementsAre());
}

TEST_F(InspectProgram, InfoOnAFilledStore) {
    // The store gets a full device, an empty device, and a directory whose name is no serial. Of
    // the latter, only the empty device shows up in the -I listing further down.
    const std::string device = store() + "/40F5849A";
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(store() + "/2181F0EE");
    std::filesystem::create_directories(store() + "/not-a-device");
    qbsim::bird::WriteFile(device + "/12345.bird", sPerDevice());
    qbsim::bird::WriteFile(device + "/12350.bird", sGeneric());
    qbtest::WriteText(device + "/notes.txt", "not a build\n");
    Description damaged = sPerDevice();
    damaged.fileCut = 40;
    // fileCut 40 leaves a file that -I reports as "cannot be unpacked".
    qbsim::bird::WriteFile(device + "/12360.bird", damaged);
    qbtest::WriteText(device + "/.settings", "CREATED_TIME=Fri Sep 13 10:00:00 2024\n"
                                             "LAST_DOWNLOAD_DATE=Fri Sep 13 10:04:05 2024\n"
                                             "LATEST_DOWNLOAD=12350.bird\n"
                                             "LATEST_TRANSFER=12345.bird\n"
                                             "UPDATED_TIME=Fri Sep 13 10:04:05 2024\n");
    const auto before = qbtest::ReadFile(device + "/.settings");

    // The lowercase serial with 0x in front is shown as 40F5849A, so the -d argument is
    // normalised.
    ProgramResult r = run({"-I", "-d", "0x40f5849a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Keys appear in a fixed order, not the file's, and LAST_TRANSFER_DATE, absent from .settings,
    // shows as (none). The 4 stored builds include notes.txt but not .settings.
    EXPECT_EQ(r.out, kVersion + "Stored information for device 40F5849A in " + device +
                         "\n"
                         "  LATEST_DOWNLOAD      12350.bird\n"
                         "  LAST_DOWNLOAD_DATE   Fri Sep 13 10:04:05 2024\n"
                         "  LATEST_TRANSFER      12345.bird\n"
                         "  LAST_TRANSFER_DATE   (none)\n"
                         "  CREATED_TIME         Fri Sep 13 10:00:00 2024\n"
                         "  UPDATED_TIME         Fri Sep 13 10:04:05 2024\n"
                         "Stored builds: 4\n"
                         "  12345.bird           build 12345, version 1.4.2, model Dovran, "
                         "serial number 40F5849A\n"
                         "  12350.bird           build 12350, version 1.5.0, model Dovran, "
                         "serial number generic\n"
                         "  12360.bird           cannot be unpacked\n"
                         "  notes.txt            not a BIRD file\n");
    // The attribute file is read, not rewritten.
    EXPECT_EQ(qbtest::ReadFile(device + "/.settings"), before);

    // A device directory without an attribute file gets none from looking.
    r = run({"-I", "-d", "2181F0EE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + "Stored information for device 2181F0EE in " + store() +
                         "/2181F0EE\n"
                         "  No attribute file (.settings)\n"
                         "Stored builds: none\n");
    // The device directory is still empty after the query.
    EXPECT_THAT(qbtest::ListNames(store() + "/2181F0EE"), ElementsAre());

    r = run({"-I"});
    EXPECT_EQ(r.status, 0);
    // The not-a-device directory is left out. Each device shows its count of stored files and its
    // LATEST_DOWNLOAD, or (none).
    EXPECT_EQ(r.out, kVersion + "Devices in the store " + store() +
                         ":\n"
                         "  2181F0EE  0 stored files, latest download (none)\n"
                         "  40F5849A  4 stored files, latest download 12350.bird\n"
                         "-I -d SERIAL shows one device\n");
}

// -C and -I come after -N and -G and keep their outcome: a failed -N (here
// without an answer from the chip, and no server for the i.MX path's
// recovery image) makes the run fail however -I went.
TEST_F(InspectProgram, InfoKeepsTheStatusOfTheFingerprint) {
    // server supplies the port in the -u URL. With -s /dev/null, the -N step is expected to fail.
    qbtest::ClosedPort server;
    ProgramResult r = run({"-N", "-s", "/dev/null", "-I", "-d", "1", "-u",
                           "http://127.0.0.1:" + std::to_string(server.port()) + "/cgi/u"});
    // Status 1 even though -I itself printed its normal answer, as the test's comment above
    // describes.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("The store holds nothing for device 00000001\n"));
}

} // namespace
