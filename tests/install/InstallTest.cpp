// An installation into a prefix of the test's own, and the Debian package
// made from the same build: the files each holds, the package's
// dependencies, and lintian's verdict (no error).
#include "RunProgram.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using qbtest::ProgramResult;
using qbtest::RunProgram;
using ::testing::HasSubstr;

namespace {

const std::string kVersion = "Updater (Version: 2.10.8 Sep 13 2024)\n";

// The files of an installation, relative to its prefix.
const std::set<std::string> kInstalled = {
    "bin/kestrane-updater",
    "lib/udev/rules.d/60-kestrane-updater.rules",
    "share/man/man1/kestrane-updater.1.gz",
    "share/bash-completion/completions/kestrane-updater",
    "share/doc/kestrane-updater/copyright",
    "share/doc/kestrane-updater/changelog.gz",
};

qbtest::ProgramOptions sLong() {
    qbtest::ProgramOptions options;
    options.timeout = std::chrono::minutes(12);
    return options;
}

std::set<std::string> sFilesUnder(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.insert(std::filesystem::relative(entry.path(), root).string());
        }
    }
    return files;
}

std::string sGunzip(const std::string& path) {
    return RunProgram({"/bin/gzip", "-dc", path}).out;
}

TEST(Install, PutsEachFileUnderThePrefix) {
    qbtest::TempDir prefix;
    ProgramResult r = RunProgram(
        {"/usr/bin/cmake", "--install", QB_BINARY_DIR, "--prefix", prefix.path()}, sLong());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sFilesUnder(prefix.path()), kInstalled);
    // udev does not read rules under this prefix, and the installation says so.
    EXPECT_THAT(r.out,
                HasSubstr("udev reads no rules from " + prefix.path() + "/lib/udev/rules.d: link"));

    struct stat st;
    ASSERT_EQ(stat((prefix / "bin/kestrane-updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    for (const std::string& file : kInstalled) {
        if (file != "bin/kestrane-updater") {
            ASSERT_EQ(stat((prefix / file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
        }
    }
    // The installed program runs, and its manual is the one of this build.
    r = RunProgram({prefix / "bin/kestrane-updater", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(kVersion, 0), 0u) << r.out;
    EXPECT_EQ(sGunzip(prefix / "share/man/man1/kestrane-updater.1.gz"),
              qbtest::ReadFile(std::string(QB_BINARY_DIR) + "/packaging/kestrane-updater.1"));
    EXPECT_EQ(
        qbtest::ReadFile(prefix / "lib/udev/rules.d/60-kestrane-updater.rules"),
        qbtest::ReadFile(std::string(QB_BINARY_DIR) + "/packaging/60-kestrane-updater.rules"));
}

TEST(Package, HoldsTheFilesUnderUsrAndPassesLintian) {
    qbtest::TempDir out;
    ProgramResult r =
        RunProgram({"/usr/bin/cpack", "--config", std::string(QB_BINARY_DIR) + "/CPackConfig.cmake",
                    "-G", "DEB", "-B", out.path()},
                   sLong());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string deb = out / "kestrane-updater_2.10.8_amd64.deb";
    ASSERT_TRUE(std::filesystem::exists(deb)) << r.out;

    // Its files: those of an installation, under /usr.
    qbtest::TempDir tree;
    ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "-x", deb, tree.path()}).status, 0);
    std::set<std::string> expected;
    for (const std::string& file : kInstalled) {
        expected.insert("usr/" + file);
    }
    EXPECT_EQ(sFilesUnder(tree.path()), expected);

    // Its dependencies, as dpkg-shlibdeps found them for the program.
    r = RunProgram({"/usr/bin/dpkg-deb", "--field", deb, "Depends"});
    ASSERT_EQ(r.status, 0);
    for (const char* library :
         {"libc6", "libcurl4", "libczmq4", "libusb-1.0-0", "zlib1g", "libstdc++6"}) {
        EXPECT_THAT(r.out, HasSubstr(library)) << r.out;
    }

    if (access("/usr/bin/lintian", X_OK) != 0) {
        GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
    }
    r = RunProgram({"/usr/bin/lintian", "--no-cfg", deb}, sLong());
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
