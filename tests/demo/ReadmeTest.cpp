// README.md's shell blocks (```sh): the first holds the demo and the test
// command; every command of the others works when pasted into a shell at the
// top of the source tree after the first command (bash scripts/demo.sh) has
// built build/demo. Here build/demo is this build tree: the commands run in a
// copy of the source tree's top made of links, whose build/demo leads here.
#include "RunProgram.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

// The commands of one block: a line ending in a backslash goes on in the
// next; blank lines and comment lines are dropped.
using Block = std::vector<std::string>;

std::vector<Block> sShellBlocks() {
    std::ifstream in(std::string(QB_SOURCE_DIR) + "/README.md");
    std::vector<Block> blocks;
    bool inside = false;
    std::string pending;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inside = !inside && line == "```sh";
            if (inside) {
                blocks.emplace_back();
            }
            continue;
        }
        if (!inside) {
            continue;
        }
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        line = pending + line;
        pending.clear();
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] != '#') {
            blocks.back().push_back(line);
        }
    }
    return blocks;
}

// A command without its trailing comment and blanks.
std::string sBare(const std::string& command) {
    return std::regex_replace(command, std::regex(R"(\s+#.*$|\s+$)"), "");
}

// Commands of the README that these tests do not run, and why.
const std::map<std::string, std::string> kNotRunHere = {
    {"cmake -S . -B build && cmake --build build -j\"$(nproc)\"",
     "a whole build: this build tree is one"},
    {"ctest --test-dir build --output-on-failure -j\"$(nproc)\"",
     "the whole suite, these tests among it"},
    {"cmake --install build --prefix /usr/local",
     "it changes the machine; install_package_test installs this tree into a prefix of its own"},
    {"(cd build && cpack -G DEB && lintian kestrane-updater_*.deb)",
     "install_package_test makes the package from this tree and runs lintian on it"},
};

TEST(Readme, OpensWithTheDemoAndTheTestCommand) {
    std::ifstream in(std::string(QB_SOURCE_DIR) + "/README.md");
    std::vector<std::string> lines;
    for (std::string line; lines.size() < 5 && std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "# kestrane-updater");
    EXPECT_EQ(lines[2], "```sh");
    EXPECT_EQ(sBare(lines[3]), "bash scripts/demo.sh");
    EXPECT_EQ(sBare(lines[4]), "bash scripts/test.sh");
    const std::vector<Block> blocks = sShellBlocks();
    ASSERT_FALSE(blocks.empty());
    ASSERT_EQ(blocks[0].size(), 2u) << "the first block holds the two commands only";
}

// Each -j names its number of jobs: a bare -j starts as many as make finds
// work for, more than the machine has.
TEST(Readme, EveryParallelBuildBoundsItsJobs) {
    const std::regex bare(R"((^|\s)(-j|--parallel)(\s|$))");
    for (const Block& block : sShellBlocks()) {
        for (const std::string& command : block) {
            EXPECT_FALSE(std::regex_search(sBare(command), bare)) << command;
        }
    }
}

// The commands not run here are still the README's: when one changes, this
// fails until someone has checked the new one and updated the table.
TEST(Readme, CommandsNotRunHereAreTheReadmesOwn) {
    std::map<std::string, int> found;
    for (const Block& block : sShellBlocks()) {
        for (const std::string& command : block) {
            if (kNotRunHere.count(sBare(command)) != 0) {
                ++found[sBare(command)];
            }
        }
    }
    for (const auto& [command, why] : kNotRunHere) {
        EXPECT_EQ(found[command], 1) << "README.md no longer has: " << command;
    }
}

TEST(Readme, EveryCommandWorksWhenPastedAfterTheDemo) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the README's kestrane-sim commands need root (network namespaces)";
    }
    const std::vector<Block> blocks = sShellBlocks();
    ASSERT_GT(blocks.size(), 1u);

    // The top of the source tree after the demo's build: its scripts, and
    // build/demo.
    namespace fs = std::filesystem;
    qbtest::TempDir top;
    fs::create_directories(top / "build");
    fs::create_directory_symlink(QB_BINARY_DIR, top / "build/demo");
    fs::create_directory_symlink(std::string(QB_SOURCE_DIR) + "/scripts", top / "scripts");

    std::vector<std::string> run;
    std::ostringstream script;
    script << "exec 2>&1\n";
    for (size_t b = 1; b < blocks.size(); ++b) {
        for (const std::string& command : blocks[b]) {
            if (kNotRunHere.count(sBare(command)) != 0) {
                continue;
            }
            script << "printf '\\n@@command %d\\n' " << run.size() << "\n"
                   << command << "\n"
                   << "printf '\\n@@status %d %d\\n@@directory %s\\n' " << run.size()
                   << " $? \"$PWD\"\n";
            run.push_back(command);
        }
    }
    qbtest::ProgramOptions options;
    options.workingDirectory = top.path();
    options.timeout = std::chrono::minutes(5);
    qbtest::ProgramResult r = qbtest::RunProgram({"/bin/bash", "-c", script.str()}, options);

    // The scratch directories the commands made and went into.
    const char* base = getenv("TMPDIR");
    const fs::path tmp = base != nullptr && *base != '\0' ? base : "/tmp";
    const std::regex visited("\n@@directory ([^\n]+)\n");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), visited), last; it != last; ++it) {
        const fs::path directory = (*it)[1].str();
        if (directory != top.path() && directory.parent_path() == tmp) {
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        }
    }
    ASSERT_FALSE(r.timedOut) << r.out;

    for (size_t i = 0; i < run.size(); ++i) {
        const std::string begin = "\n@@command " + std::to_string(i) + "\n";
        const std::regex end("\n@@status " + std::to_string(i) + " ([0-9]+)\n");
        const size_t from = r.out.find(begin);
        ASSERT_NE(from, std::string::npos) << "never ran: " << run[i] << "\n" << r.out;
        const std::string rest = r.out.substr(from + begin.size());
        std::smatch status;
        ASSERT_TRUE(std::regex_search(rest, status, end)) << "did not end: " << run[i];
        const std::string output = rest.substr(0, static_cast<size_t>(status.position(0)));
        EXPECT_EQ(status[1].str(), "0") << run[i] << "\n" << output;
        // A module put on the bench is one the command finds.
        const std::regex serial("serial=([0-9A-F]{8})");
        for (std::sregex_iterator it(run[i].begin(), run[i].end(), serial), last; it != last;
             ++it) {
            if (run[i].find("kestrane-sim") != std::string::npos) {
                EXPECT_THAT(output, HasSubstr((*it)[1].str() + "  "))
                    << run[i] << " does not list " << (*it)[1];
            }
        }
    }
}

} // namespace
