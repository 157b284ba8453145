// The manual page and the bash completion against the program: every
// option the parser accepts, every environment variable the sources read,
// the store's files and keys, the exit statuses and the usage's examples are
// in the manual, which renders without warnings; the completion offers the
// options, serial ports after -s and the store's devices after -d.
#include "Parameters.h"
#include "RunProgram.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

using qbtest::ProgramResult;
using qbtest::RunProgram;
using ::testing::HasSubstr;

namespace {

// The manual as `man` shows it, in plain text without hyphenation.
ProgramResult sRender(bool warnings) {
    qbtest::ProgramOptions options;
    options.environment["LC_ALL"] = "C";
    options.environment["MANWIDTH"] = "80";
    options.unset = {"MANPAGER", "PAGER", "MANOPT"};
    std::vector<std::string> argv = {"/usr/bin/man", "--nh", "--nj"};
    if (warnings) {
        argv.push_back("--warnings");
    }
    argv.insert(argv.end(), {"-l", QB_MANUAL});
    return RunProgram(argv, options);
}

// Whether `word` stands in the text as a word of its own (a hyphen or
// letter next to it makes it part of another).
bool sHasWord(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const auto part = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        };
        const bool before = at > 0 && part(text[at - 1]);
        const bool after = at + word.size() < text.size() && part(text[at + word.size()]);
        if (!before && !after) {
            return true;
        }
    }
    return false;
}

TEST(Manual, RendersWithoutWarnings) {
    ProgramResult r = sRender(true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("kestrane-updater - keep the firmware of Quorbital modules"));
}

TEST(Manual, NamesEveryOptionTheParserAccepts) {
    const std::string text = sRender(false).out;
    int options = 0;
    for (const OptionEntry* e = g_rgOptions; e->id != OPT_END; ++e, ++options) {
        EXPECT_TRUE(sHasWord(text, e->text)) << e->text;
    }
    EXPECT_GT(options, 0);
    // Each command line of the usage's samples is an example.
    std::istringstream usage(qbtest::ReadFile(QB_USAGE));
    int samples = 0;
    for (std::string line; std::getline(usage, line);) {
        if (line.rfind("-", 0) == 0) {
            const std::string command = line.substr(0, line.find("  "));
            EXPECT_THAT(text, HasSubstr("kestrane-updater " + command)) << command;
            ++samples;
        }
    }
    EXPECT_GT(samples, 0);
}

// Every variable the tool's sources read from the environment.
TEST(Manual, NamesEveryEnvironmentVariableTheToolReads) {
    const std::string text = sRender(false).out;
    const std::regex read("(getenv|FromEnvironment)\\(\"([A-Za-z_][A-Za-z0-9_]*)\"");
    std::set<std::string> names;
    for (const char* folder : {"updater", "Quorbital2"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::string(QB_SOURCE_DIR) + "/" + folder)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") {
                continue;
            }
            const std::string source = qbtest::ReadFile(entry.path());
            for (std::sregex_iterator m(source.begin(), source.end(), read), end; m != end; ++m) {
                names.insert((*m)[2]);
            }
        }
    }
    EXPECT_THAT(names, ::testing::Contains("HOME"));
    for (const std::string& name : names) {
        EXPECT_TRUE(sHasWord(text, name)) << name;
    }
}

TEST(Manual, NamesTheFilesKeysAndExitStatuses) {
    const std::string text = sRender(false).out;
    for (const char* word :
         {"~/.kestrane/updater", ".settings", "CREATED_TIME", "UPDATED_TIME", "LATEST_DOWNLOAD",
          "LAST_DOWNLOAD_DATE", "LATEST_TRANSFER", "LAST_TRANSFER_DATE", "/dev/quorbital.SERIAL",
          "EXIT STATUS", "FILES", "ENVIRONMENT", "EXAMPLES"}) {
        EXPECT_THAT(text, HasSubstr(word));
    }
    EXPECT_THAT(text, HasSubstr("60-kestrane-updater.rules"));
    EXPECT_THAT(text, ::testing::ContainsRegex("\n       0 +Success"));
    EXPECT_THAT(text, ::testing::ContainsRegex("\n       1 +Failure"));
}

// What the completion offers for the words typed so far (the last one is
// the word being completed).
std::vector<std::string> sComplete(const std::vector<std::string>& words,
                                   const qbtest::ProgramOptions& options = {}) {
    std::string script =
        "source '" + std::string(QB_COMPLETION) + "'\nCOMP_WORDS=(kestrane-updater";
    for (const std::string& w : words) {
        script += " '" + w + "'";
    }
    script += ")\nCOMP_CWORD=" + std::to_string(words.size()) +
              "\n_kestrane_updater\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ProgramResult r = RunProgram({"/bin/bash", "--norc", "--noprofile", "-c", script}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            offered.push_back(line);
        }
    }
    return offered;
}

TEST(Completion, OffersTheOptions) {
    EXPECT_NE(qbtest::ReadFile(QB_COMPLETION).rfind("#!", 0), 0u); // no interpreter line
    const auto offered = sComplete({"-"});
    for (const OptionEntry* e = g_rgOptions; e->id != OPT_END; ++e) {
        if (std::string(e->text) != "-Y") { // accepted only to be refused
            EXPECT_THAT(offered, ::testing::Contains(e->text));
        }
    }
    EXPECT_THAT(sComplete({"-O"}), ::testing::ElementsAre("-OVERRIDE"));
    EXPECT_THAT(sComplete({"-U", "-t", ""}), ::testing::ElementsAre("USB", "TCP", "RECOVER"));
    EXPECT_THAT(sComplete({"-U", "-t", "R"}), ::testing::ElementsAre("RECOVER"));
}

TEST(Completion, OffersTheStoresDevicesAndBuilds) {
    qbtest::TempDir root;
    for (const char* dir : {"updater/40F5849A", "updater/2181F0EE", "updater/not-a-device"}) {
        std::filesystem::create_directories(root / dir);
    }
    std::ofstream(root / "updater/40F5849A/12345.bird") << "x";
    std::ofstream(root / "updater/40F5849A/12350.bird") << "x";
    std::ofstream(root / "updater/40F5849A/.settings") << "x";
    EXPECT_THAT(sComplete({"-i", root.path(), "-U", "-d", ""}),
                ::testing::ElementsAre("2181F0EE", "40F5849A"));
    EXPECT_THAT(sComplete({"-i", root.path(), "-U", "-d", "4"}),
                ::testing::ElementsAre("40F5849A"));
    EXPECT_THAT(sComplete({"-i=" + root.path(), "-d", "40f5849a", "-b", ""}),
                ::testing::ElementsAre("12345", "12350"));
    // Without -i, the store under the home directory.
    qbtest::ProgramOptions home;
    home.environment["HOME"] = root.path();
    std::filesystem::create_directories(root / ".kestrane/updater/0000ABCD");
    EXPECT_THAT(sComplete({"-D", "-r", ""}, home), ::testing::ElementsAre("0000ABCD"));
}

TEST(Completion, OffersSerialPortsAfterS) {
    auto offered = sComplete({"-N", "-s", ""});
    EXPECT_THAT(offered, ::testing::Contains("USB")); // the i.MX boot ROM's HID device
    for (const std::string& port : offered) {
        EXPECT_TRUE(port == "USB" || std::filesystem::exists(port)) << port;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to put a port in /dev";
    }
    // A port of this test's own making is among them.
    const std::string port = "/dev/ttyACM9" + std::to_string(getpid());
    std::ofstream(port) << "";
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{port};
    EXPECT_THAT(sComplete({"-N", "-s", "/dev/ttyACM9"}), ::testing::Contains(port));
    // A path of the user's own is completed as a file name.
    qbtest::TempDir dir;
    std::ofstream(dir / "lpc") << "";
    EXPECT_THAT(sComplete({"-N", "-s", dir / "lp"}), ::testing::ElementsAre(dir / "lpc"));
}

} // namespace
