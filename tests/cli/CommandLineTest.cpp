// The built program, run as a user would: standard output, standard error
// and exit status checked separately.
#include "ClosedPort.h"
#include "RunProgram.h"
#include "TempDir.h"
#include "UpdateServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using qbtest::ProgramOptions;
using qbtest::ProgramResult;
using qbtest::ReadFile;
using qbtest::RunProgram;
using qbtest::TempDir;

namespace {

const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)\n";
const std::string kNotice = "Quorbital module firmware maintenance for Linux.\n";
// What -I -d 1 shows of an empty store.
const std::string kNothingStored = "The store holds nothing for device 00000001\n";

std::string expected(const std::string& name) {
    return ReadFile(std::string(QB_CLI_EXPECTED) + "/" + name);
}

ProgramResult run(std::vector<std::string> args, const ProgramOptions& options = {}) {
    args.insert(args.begin(), qbtest::ToolPath());
    return RunProgram(args, options);
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Commands that ask the update server find nobody there: no run
        // looks up or reaches the built-in server.
        server.SetRefusing(true);
        server.Start();
    }

    // Commands that reach the storage directory keep it here.
    ProgramResult runStored(std::vector<std::string> args) {
        args.push_back("-i");
        args.push_back(store.path());
        args.push_back("-u");
        args.push_back(server.Url());
        return run(args);
    }
    TempDir store;
    qbsim::server::UpdateServer server{store.path()};
};

TEST_F(CommandLine, NoArgumentsShowsVersionNoticeAndShortUsage) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-help"}, {"-x"}, {"word"}, {"-X", "1"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        ProgramResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kVersion + kNotice);
        EXPECT_EQ(r.err, expected("usage_short.txt"));
    }
}

TEST_F(CommandLine, HelpForms) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string full = expected("usage_full.txt");
    const std::string extended = expected("usage_full_extended.txt");
    const Case cases[] = {
        {{"-h"}, full},
        {{"-H"}, full},
        {{"--help"}, full},
        {{"--he"}, full},
        {{"-h", "-Y"}, full},
        {{"-X", "1", "-h"}, extended},
        {{"-h", "-X", "1"}, full}, // words after the help option are not looked at
        {{"-Y", "-h"}, "Unhandled command: [-Y]\n" + full},
        {{"-d", "0", "--help"}, "Invalid serial number obtained from argument [0]\n" + full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProgramResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kVersion + kNotice);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CommandLine, ParseFailuresShowTheErrorAndShortUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"-d", "0", "-G"}, "Invalid serial number obtained from argument [0]"},
        {{"-d", "0x", "-G"}, "Invalid serial number obtained from argument []"},
        {{"-d", "0X", "-G"}, "Invalid serial number obtained from argument []"},
        {{"-d", "xyz", "-G"}, "Invalid serial number obtained from argument [xyz]"},
        {{"-d", "123456789", "-G"}, "Invalid serial number obtained from argument [123456789]"},
        {{"-r", "0x0", "-D"}, "Invalid router serial number obtained from argument [0]"},
        {{"-Y"}, "Unhandled command: [-Y]"},
        {{"-t", "tcpip", "-D"},
         "Invalid transport type:[tcpip]\nMust be one of the following: USB, TCPIP, RECOVER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProgramResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion + kNotice);
        EXPECT_EQ(r.err, c.error + "\n" + expected("usage_short.txt"));
    }
}

TEST_F(CommandLine, SerialNumberFormsNameTheSameDevice) {
    for (const char* form : {"0x40F5849A", "0X40F5849A", "40f5849a", "40F5849A"}) {
        for (bool attached : {false, true}) {
            std::vector<std::string> args{"-G"};
            if (attached) {
                args.push_back(std::string("-d=") + form);
            } else {
                args.push_back("-d");
                args.push_back(form);
            }
            SCOPED_TRACE(::testing::PrintToString(args));
            ProgramResult r = runStored(args);
            EXPECT_EQ(r.out, kVersion +
                                 "Retrieving firmware for device with serial number 40F5849A\n"
                                 "No build specified\nUsing Latest build\n");
        }
    }
}

TEST_F(CommandLine, HyphenLedOrMissingValuesAreSkipped) {
    // -d takes nothing from a following option: -U still runs, without a device.
    ProgramResult r = runStored({"-d", "-U"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Must specify the specific device to be updated\n");

    // -d as the last word is dropped silently.
    r = runStored({"-G", "-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "-G must specify a specific device via -d\n--help for usage information\n");

    // -e would take -U as its argument: it is skipped and -U runs (and finds
    // no build: the server is not there and the store is empty).
    r = runStored({"-e", "-U", "-d", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Could not find valid build for this device.\n");
}

TEST_F(CommandLine, BuildTextThatIsNotANumberRetrievesBuildZero) {
    ProgramResult r = runStored({"-b", "abc", "-G", "-d", "1"});
    EXPECT_EQ(r.out, kVersion + "Retrieving firmware for device with serial number 00000001\n"
                                "Retrieving firmware build 0\n");
}

TEST_F(CommandLine, TraceMaskShowsTheParsedCommandLine) {
    ProgramResult r = runStored({"-X", "0x10000", "-I", "-d", "1", "loose"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + kNothingStored);
    // Plain words are moved behind the options.
    EXPECT_EQ(r.err, "\nApplication parameters:[kestrane-updater]\n\t[-X]\n\t[0x10000]\n\t[-I]\n"
                     "\t[-d]\n\t[1]\n\t[-i]\n\t[" +
                         store.path() + "]\n\t[-u]\n\t[" + server.Url() + "]\n\t[loose]\n");
}

TEST_F(CommandLine, TraceMaskWithLeftoverCharactersActivatesNothing) {
    ProgramResult r = runStored({"-X", "12z", "-I", "-d", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + kNothingStored);
    EXPECT_EQ(r.err, "Invalid format for \"-X\" parameter, unprocessed characters [z]\n");
}

// -I shows what the store holds (tests/cli/CheckAndStoreTest.cpp); the version
// line still comes first.
TEST_F(CommandLine, InfoCommandShowsTheStoreAfterTheVersionLine) {
    ProgramResult r = runStored({"-I", "-d", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion + kNothingStored);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, CommandsNeedingADevice) {
    struct Case {
        std::string option;
        std::string error;
    };
    const Case cases[] = {
        {"-B", "Error must supply a serial number for the List Builds command"},
        {"-L", "Error must supply a serial number for the List Local Builds command"},
        {"-J", "Error must supply a serial number for the Get JWT command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ProgramResult r = runStored({c.option});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err, c.error + "\n" + expected("usage_short.txt"));
    }
    ProgramResult r = runStored({"-N"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Must specify the serial port used for connecting\n");
}

TEST_F(CommandLine, RecoveryWithoutAChipFails) {
    // No chip answers (no port, or one that is no serial port) and the
    // server refuses: each ends with its error and 1, nothing pretends to
    // succeed.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-U", "-t", "RECOVER"}, "Could not get Device Identifier\n"},
        {{"-N", "-s", "/dev/null", "-I"}, "Got no response from chip\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProgramResult r = runStored(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
    }
}

// Of -D, -U, -B, -L and -J only the first present in that order runs,
// wherever it stands on the command line: the run is the same as with that
// command alone. The server is a closed port on this machine, so that
// whatever reaches for it fails at once and nothing leaves the machine.
TEST_F(CommandLine, OnlyTheFirstOfTheFinalCommandsRuns) {
    qbtest::ClosedPort server;
    const std::vector<std::string> common = {
        "-t", "USB", "-u", "http://127.0.0.1:" + std::to_string(server.port()) + "/cgi/u"};
    struct Case {
        std::vector<std::string> given;
        std::string runs;
        bool withDevice = true;
    } cases[] = {
        {{"-D", "-U", "-B", "-L", "-J"}, "-D"},
        {{"-J", "-L", "-B", "-U", "-D"}, "-D"},
        {{"-U", "-B", "-L", "-J"}, "-U"},
        {{"-J", "-B", "-U"}, "-U"},
        {{"-B", "-L", "-J"}, "-B"},
        {{"-J", "-L"}, "-L"},
        {{"-J", "-B", "-U"}, "-U", false},
        {{"-L", "-J", "-B"}, "-B", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> given = c.given;
        std::vector<std::string> alone = {c.runs};
        for (auto* args : {&given, &alone}) {
            args->insert(args->end(), common.begin(), common.end());
            if (c.withDevice) {
                args->insert(args->end(), {"-d", "1"});
            }
        }
        SCOPED_TRACE(::testing::PrintToString(given));
        ProgramResult all = runStored(given);
        ProgramResult one = runStored(alone);
        EXPECT_EQ(all.status, one.status);
        EXPECT_EQ(all.out, one.out);
        EXPECT_EQ(all.err, one.err);
        EXPECT_NE(all.out + all.err, kVersion); // the command did something
    }
}

// -G runs before the final command and its failure does not stop it: a
// failed -G followed by -U shows the download's failure, then the update's
// own run.
TEST_F(CommandLine, AFailedDownloadLetsAFollowingUpdateRun) {
    qbtest::ClosedPort server;
    const std::vector<std::string> common = {
        "-d", "1", "-u", "http://127.0.0.1:" + std::to_string(server.port()) + "/cgi/u"};
    std::vector<std::string> download = {"-G"};
    download.insert(download.end(), common.begin(), common.end());
    std::vector<std::string> both = {"-U", "-G"};
    both.insert(both.end(), common.begin(), common.end());
    ProgramResult failed = runStored(download);
    ASSERT_EQ(failed.status, 1) << failed.err;
    ProgramResult r = runStored(both);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(failed.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(failed.err, 0), 0u) << r.err;
    EXPECT_GT(r.out.size() + r.err.size(), failed.out.size() + failed.err.size())
        << "nothing of -U followed:\n"
        << r.out << r.err;
}

TEST_F(CommandLine, StorageDirectoryIsCreatedWithItsParents) {
    std::string root = store / "a/b/c";
    ProgramResult r = run({"-I", "-d", "1", "-i", root});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(CommandLine, UncreatableStorageDirectoryFails) {
    std::string blocker = store / "file";
    ASSERT_TRUE(std::ofstream(blocker).good());
    for (const std::string& root : {blocker, blocker + "/deeper"}) {
        ProgramResult r = run({"-I", "-d", "1", "-i", root});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err, "Could not find updater directory at " + root + "/updater\n");
    }
}

TEST_F(CommandLine, DefaultStorageDirectoryIsUnderTheHomeDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a user without a password entry";
    }
    // A user the password database does not know falls back on HOME.
    ProgramOptions options;
    options.uid = 54321;
    options.environment["HOME"] = store.path();
    ASSERT_EQ(chmod(store.path().c_str(), 0777), 0);
    ProgramResult r = run({"-I", "-d", "1"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(store / ".kestrane/updater"));

    // Without HOME there is no home directory: only the trace says so.
    options.environment.clear();
    options.unset.push_back("HOME");
    r = run({"-I", "-d", "1", "-X", "0x10000"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_NE(r.err.find("Updater: FailedaDirectory_GetHomeDirectory()==> 3\n"), std::string::npos)
        << r.err;
}

} // namespace
