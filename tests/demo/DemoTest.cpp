// README.md's first command, scripts/demo.sh, run with the programs of this
// build tree (KESTRANE_DEMO_BUILD, so that it builds nothing): every step's
// heading in its order, exit status 0, and nothing left behind. A step that
// fails ends the demo with status 1, and the demo still leaves nothing.
//
// The demo runs in a mount namespace of its own, with TMPDIR naming an empty
// tmpfs mounted there (the source and build trees stay where they are, in
// /tmp or not), as the leader of a session of its own. Whatever that
// directory holds after the demo ended, and whatever process is still in its
// session once the session had time to empty, the demo left behind; the namespaces and the emulated
// devices of kestrane-sim live only as long as its processes do. Processes
// found left are reported and then ended, by their id.
#include "RunProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const std::string kDemo = std::string(QB_SOURCE_DIR) + "/scripts/demo.sh";

// The headings the demo prints, in their order.
const std::vector<std::string> kHeadings = {
    "#### The bench: a module and a router (two modules behind it) on USB, a module on TCP/IP, "
    "the update server",
    "==> -D finds the modules on USB: a module and a router",
    "==> -D -t TCP finds the module on TCP/IP",
    "==> -D -r lists the modules behind router D272031D",
    "==> -B lists the builds the update server offers for 1A2B3C4D",
    "==> -G downloads the latest build into the store",
    "==> -I shows what the store holds for 1A2B3C4D",
    "==> -U writes it into 1A2B3C4D over USB: the loader, then (the module off the bus and "
    "back) the firmware",
    "==> -D: 1A2B3C4D is back on USB with the new firmware",
    "==> 1A2B3C4D's flash against build 12350's images (the bench's record of its memories)",
    "#### The bench again, with the module on TCP/IP",
    "==> -G -U downloads the latest build of 5A11C0DE and writes it over TCP/IP",
    "==> -D -t TCP: 5A11C0DE runs the new firmware",
    "==> 5A11C0DE's flash against build 12350's images (the bench's record of its memories)",
    "#### The bench again, with an LPC17xx chip in its boot ROM's ISP mode on serial port ttyLPC",
    "==> -N reads the fingerprint of the LPC chip on serial port ttyLPC",
    "==> -U -t RECOVER: the server names the chip's module and build, whose firmware goes into "
    "its flash",
    "==> The LPC chip's flash against build 12360's decoded firmware image",
};

// The serial numbers on the demo's bench: no driver node may stay for one.
const std::vector<std::string> kSerials = {"1A2B3C4D", "D272031D", "2181F0EE",
                                           "2181F0EF", "5A11C0DE", "3E5D0B17"};

// $1 is the demo, $2 the directory to make its temporary directory in.
// Prints the demo's output, then "@@harness" and the harness's findings, one
// "@@" line each.
const char* const kHarness = R"SH(
set -u
tmp=$(mktemp -d "$2/demo-tmp-XXXXXX") || exit 90
mount -t tmpfs -o mode=1777,size=256m kestrane-demo-tmp "$tmp" || { rmdir "$tmp"; exit 90; }
export TMPDIR=$tmp
# A background job is no process group leader, so setsid makes it the leader
# of a new session without a fork: its pid is the session's id.
setsid bash "$1" &
sid=$!
wait "$sid"
status=$?
in_session() {
    local stat line fields
    for stat in /proc/[0-9]*/stat; do
        read -r line <"$stat" 2>/dev/null || continue
        line=${line##*) }
        read -r -a fields <<<"$line"
        if [[ ${fields[3]} == "$sid" ]]; then
            printf '%s %s\n' "${stat//[^0-9]/}" "$(cat "${stat%stat}comm" 2>/dev/null)"
        fi
    done
}
# kestrane-sim's janitor and namespace holders end just after it.
for ((i = 0; i < 300; i++)); do
    [[ -z $(in_session) ]] && break
    sleep 0.1
done
printf '\n@@harness\n@@status %d\n' "$status"
while read -r pid name; do
    [[ -n $pid ]] || continue
    printf '@@left-process %s %s\n' "$pid" "$name"
    kill -KILL "$pid" 2>/dev/null
done < <(in_session)
for entry in "$tmp"/* "$tmp"/.[!.]*; do
    if [[ -e $entry || -L $entry ]]; then
        printf '@@left-tmp %s\n' "${entry#"$tmp"/}"
    fi
done
umount "$tmp" && rmdir "$tmp"
)SH";

struct DemoRun {
    std::string out; // the demo's standard output
    std::string err; // its standard error
    int status = -1; // its exit status; -1 when the harness did not see it end
    std::vector<std::string> leftInTmp;
    std::vector<std::string> leftProcesses;
};

std::set<std::string> sDriverNodes() {
    std::set<std::string> nodes;
    for (const std::string& serial : kSerials) {
        struct stat st;
        const std::string path = "/dev/quorbital." + serial;
        if (lstat(path.c_str(), &st) == 0) {
            nodes.insert(path);
        }
    }
    return nodes;
}

DemoRun sRunDemo(const std::string& buildTree) {
    qbtest::ProgramOptions options;
    options.environment["KESTRANE_DEMO_BUILD"] = buildTree;
    options.timeout = std::chrono::minutes(8);
    qbtest::ProgramResult r = qbtest::RunProgram(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c",
         kHarness, "demo-harness", kDemo, std::string(QB_BINARY_DIR) + "/tests/demo"},
        options);
    DemoRun run;
    run.err = r.err;
    const std::string marker = "\n@@harness\n";
    const size_t at = r.out.find(marker);
    if (r.timedOut || at == std::string::npos) {
        ADD_FAILURE() << "the harness did not finish (status " << r.status
                      << (r.timedOut ? ", timed out" : "") << "):\n"
                      << r.out << r.err;
        run.out = r.out;
        return run;
    }
    run.out = r.out.substr(0, at);
    std::istringstream findings(r.out.substr(at + marker.size()));
    for (std::string line; std::getline(findings, line);) {
        if (line.rfind("@@status ", 0) == 0) {
            run.status = std::stoi(line.substr(9));
        } else if (line.rfind("@@left-tmp ", 0) == 0) {
            run.leftInTmp.push_back(line.substr(11));
        } else if (line.rfind("@@left-process ", 0) == 0) {
            run.leftProcesses.push_back(line.substr(15));
        }
    }
    return run;
}

// A build tree of the demo's three programs in which kestrane-updater
// refuses every -U, removed with everything in it when the test ends. It
// lies in this build tree, beside the demo's temporary directory.
class FaultyTree {
public:
    FaultyTree() {
        std::string pattern = std::string(QB_BINARY_DIR) + "/tests/demo/faulty-tree-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
        namespace fs = std::filesystem;
        for (const char* program : {"sim/host/kestrane-sim", "sim/bird/kestrane-birdwriter"}) {
            fs::create_directories(fs::path(root + "/" + program).parent_path());
            fs::create_symlink(std::string(QB_BINARY_DIR) + "/" + program, root + "/" + program);
        }
        fs::create_directories(root + "/updater");
        const std::string tool = root + "/updater/kestrane-updater";
        std::ofstream(tool) << "#!/bin/bash\n"
                               "for word; do\n"
                               "    if [[ $word == -U ]]; then\n"
                               "        echo 'the module refused the update' >&2\n"
                               "        exit 1\n"
                               "    fi\n"
                               "done\n"
                               "exec "
                            << QB_BINARY_DIR << "/updater/kestrane-updater \"$@\"\n";
        fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~FaultyTree() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    FaultyTree(const FaultyTree&) = delete;
    FaultyTree& operator=(const FaultyTree&) = delete;

    std::string root;
};

void sExpectNothingLeft(const DemoRun& run, const std::set<std::string>& nodesBefore) {
    EXPECT_THAT(run.leftInTmp, IsEmpty()) << "the demo left these in its temporary directory";
    EXPECT_THAT(run.leftProcesses, IsEmpty()) << "the demo left these processes running";
    std::set<std::string> made;
    for (const std::string& node : sDriverNodes()) {
        if (nodesBefore.count(node) == 0) {
            made.insert(node);
        }
    }
    EXPECT_THAT(made, IsEmpty()) << "the demo left these driver nodes";
}

class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the demo's bench needs root (network namespaces)";
        }
    }
};

TEST_F(Demo, RunsEveryStepInItsOrderAndLeavesNothingBehind) {
    const std::set<std::string> nodesBefore = sDriverNodes();
    DemoRun run = sRunDemo(QB_BINARY_DIR);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    size_t from = 0;
    for (const std::string& heading : kHeadings) {
        const size_t at = run.out.find("\n" + heading + "\n", from);
        ASSERT_NE(at, std::string::npos)
            << "no heading \"" << heading << "\" after the earlier ones in:\n"
            << run.out;
        from = at + heading.size();
    }
    EXPECT_THAT(run.out, HasSubstr("\ndemo: every step passed\n"));
    // What the steps show: the modules found, the new firmware running, the
    // flash compared.
    EXPECT_THAT(run.out, HasSubstr("1A2B3C4D  06       00      Dovran         2.16.0 (12350)"));
    EXPECT_THAT(run.out, HasSubstr("5A11C0DE  08       00      Fenwyn         2.16.0 (12350)"));
    EXPECT_THAT(run.out, HasSubstr("2181F0EF  06       02      Elmtor         2.14.0 (11800)"));
    EXPECT_THAT(run.out, HasSubstr("LPC chip: flash at 0x00000000 = the decoded firmware image"));
    // It builds nothing when given a build tree.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("cmake")));
    sExpectNothingLeft(run, nodesBefore);
}

TEST_F(Demo, AStepThatFailsEndsItWithStatus1AndLeavesNothingBehind) {
    const std::set<std::string> nodesBefore = sDriverNodes();
    FaultyTree tree;
    DemoRun run = sRunDemo(tree.root);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("the module refused the update"));
    EXPECT_THAT(run.err, HasSubstr("demo: FAILED: -U writes it into 1A2B3C4D over USB"));
    // The steps before it ran; none after it.
    EXPECT_THAT(run.out, HasSubstr("==> -G downloads the latest build into the store"));
    EXPECT_THAT(run.out, Not(HasSubstr("==> -D: 1A2B3C4D is back on USB")));
    EXPECT_THAT(run.out, Not(HasSubstr("#### The bench again")));
    EXPECT_THAT(run.out, Not(HasSubstr("every step passed")));
    sExpectNothingLeft(run, nodesBefore);
}

} // namespace
