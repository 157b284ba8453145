// A download (-G) killed with SIGKILL while it writes the store: at the
// entry of each system call with which it touches the store, one run per
// call, and at seeded random moments after its first change to the store.
// After every kill the device's attribute file reads as whole lines and
// holds the record from before the run or the new one (never a record
// naming a file that is not there), every BIRD file under a real name
// loads and is the file the server sent, and the next -G succeeds and
// leaves the new record. Two starting points: an empty store, and a store
// that holds an earlier download. The program is observed through ptrace
// and runs unchanged.
#include "BirdFile.h"
#include "FileFixtures.h"
#include "RunProgram.h"
#include "ServerRig.h"
#include "StoreCallTracer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using qbtest::ServerRig;
using qbtest::TempDir;
using qbtest::TracedRun;
using qbtest::TraceOptions;

namespace {

const std::string kSerial = "40F5849A";
const std::string kOld = "12340";
const std::string kNew = "12345";
// Large enough that the BIRD file takes more than one buffer to write.
constexpr size_t kFirmwareSize = 300 * 1024;
// Random kills per starting point.
constexpr int kRandomKills = 25;

using Record = std::map<std::string, std::string>;

// An attribute file as the tool writes it: whole "KEY=VALUE" lines, each
// ended by a newline, keys not empty. Nothing when it is anything else.
std::optional<Record> sParse(const std::string& text) {
    Record record;
    std::istringstream in(text);
    std::string line;
    size_t consumed = 0;
    while (std::getline(in, line)) {
        consumed += line.size() + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            return std::nullopt;
        }
        record[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (consumed != text.size()) {
        return std::nullopt; // a last line without its newline
    }
    return record;
}

bool sIsTime(const std::string& text) {
    static const std::regex form(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4})");
    return std::regex_match(text, form);
}

// What a kill may leave behind and what the next run finds.
struct Outcome {
    bool oldRecord = false;
    bool newRecord = false;
    std::vector<std::string> leftovers; // dot files other than the attribute file
};

class StoreKill : public ::testing::Test {
protected:
    void SetUp() override {
        oldFile = rig.AddBuild(kSerial, kOld, "1.4.1", kFirmwareSize);
        newFile = rig.AddBuild(kSerial, kNew, "1.4.2", kFirmwareSize);
        tree = fs::canonical(base.path()).string();
        seed = 20240917;
        if (const char* given = std::getenv("QB_STORE_KILL_SEED")) {
            seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 0));
        }
    }

    std::vector<std::string> download(const std::string& build) const {
        return {qbtest::ToolPath(), "-G", "-d", kSerial, "-b", build, "-i", tree, "-u", rig.Url()};
    }

    std::string device(const std::string& name = "") const {
        return tree + "/updater/" + kSerial + (name.empty() ? "" : "/" + name);
    }

    // The store as it was before the run: empty, or holding the earlier
    // download exactly as kept in `snapshot`.
    void restore() {
        fs::remove_all(tree + "/updater");
        for (const auto& [name, bytes] : snapshot) {
            fs::create_directories(fs::path(tree + "/" + name).parent_path());
            qbtest::WriteBytes(tree + "/" + name, bytes);
        }
    }

    void takeSnapshot() {
        snapshot.clear();
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (entry.is_regular_file()) {
                snapshot[fs::relative(entry.path(), tree).string()] =
                    qbtest::ReadBytes(entry.path().string());
            }
        }
    }

    std::string oldSettings() const {
        auto found = snapshot.find("updater/" + kSerial + "/.settings");
        return found == snapshot.end() ? std::string()
                                       : std::string(found->second.begin(), found->second.end());
    }

    // The store after a kill; `what` names the kill in failure messages.
    Outcome inspect(const std::string& what) {
        Outcome outcome;
        if (!fs::exists(device())) {
            EXPECT_TRUE(oldSettings().empty()) << what << ": the device's directory went";
            outcome.oldRecord = true;
            return outcome;
        }
        const std::string settingsPath = device(".settings");
        const std::string before = oldSettings();
        std::optional<Record> record;
        if (!fs::exists(settingsPath)) {
            // Only before the first attribute file was made.
            EXPECT_TRUE(before.empty()) << what << ": the attribute file went";
            outcome.oldRecord = true;
        } else {
            const std::string text = qbtest::ReadFile(settingsPath);
            record = sParse(text);
            EXPECT_TRUE(record.has_value()) << what << ": unreadable attribute file\n" << text;
            if (record) {
                const bool created =
                    record->count("CREATED_TIME") != 0 && sIsTime(record->at("CREATED_TIME")) &&
                    record->count("UPDATED_TIME") != 0 && sIsTime(record->at("UPDATED_TIME"));
                std::optional<Record> previous = before.empty() ? std::nullopt : sParse(before);
                if (before.empty()) {
                    // The record as the device's directory was made.
                    outcome.oldRecord = created && record->size() == 2;
                } else {
                    outcome.oldRecord = text == before;
                }
                Record expected = previous ? *previous : *record;
                expected["LATEST_DOWNLOAD"] = kNew + ".bird";
                expected["LAST_DOWNLOAD_DATE"] = record->count("LAST_DOWNLOAD_DATE") != 0
                                                     ? record->at("LAST_DOWNLOAD_DATE")
                                                     : "";
                expected["UPDATED_TIME"] =
                    record->count("UPDATED_TIME") != 0 ? record->at("UPDATED_TIME") : "";
                if (!previous) {
                    expected["CREATED_TIME"] =
                        record->count("CREATED_TIME") != 0 ? record->at("CREATED_TIME") : "";
                }
                outcome.newRecord =
                    created && *record == expected && sIsTime(expected["LAST_DOWNLOAD_DATE"]);
                EXPECT_TRUE(outcome.oldRecord || outcome.newRecord)
                    << what << ": neither the old nor the new record\nbefore:\n"
                    << before << "after:\n"
                    << text;
            }
        }
        // Every BIRD file under a real name is whole: it loads and is the
        // file the server sent for its build.
        for (const std::string& name : qbtest::ListNames(device())) {
            if (name[0] == '.') {
                if (name != ".settings") {
                    outcome.leftovers.push_back(name);
                }
                continue;
            }
            const std::string path = device(name);
            EXPECT_TRUE(name == kOld + ".bird" || name == kNew + ".bird") << what << ": " << name;
            EXPECT_TRUE(BirdFile::VerifyFile(path)) << what << ": " << name;
            EXPECT_NO_THROW(BirdFile loaded(path)) << what << ": " << name;
            const auto bytes = qbtest::ReadBytes(path);
            EXPECT_TRUE(bytes == (name == kOld + ".bird" ? oldFile : newFile))
                << what << ": " << name << " is not what the server sent";
        }
        if (record && record->count("LATEST_DOWNLOAD") != 0) {
            EXPECT_TRUE(fs::exists(device(record->at("LATEST_DOWNLOAD"))))
                << what << ": the record names a file the store does not hold";
        }
        return outcome;
    }

    // The next download after a kill succeeds and leaves the new record.
    void downloadAgain(const std::string& what) {
        qbtest::ProgramResult again = qbtest::RunProgram(download(kNew));
        EXPECT_EQ(again.status, 0) << what << ": the next -G failed\n" << again.out << again.err;
        const std::optional<Record> record = sParse(qbtest::ReadFile(device(".settings")));
        ASSERT_TRUE(record.has_value()) << what;
        EXPECT_EQ(record->count("LATEST_DOWNLOAD") ? record->at("LATEST_DOWNLOAD") : "",
                  kNew + ".bird")
            << what;
        EXPECT_TRUE(qbtest::ReadBytes(device(kNew + ".bird")) == newFile) << what;
        // It has cleared away what the killed run left half-written of the
        // files it stored again.
        for (const std::string& name : qbtest::ListNames(device())) {
            EXPECT_TRUE(name.rfind("." + kNew + ".bird.", 0) != 0 &&
                        name.rfind("..settings.", 0) != 0)
                << what << ": " << name << " is left";
        }
    }

    TraceOptions traced() const {
        TraceOptions options;
        // The leak check stops the program's threads with ptrace itself.
        options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
        return options;
    }

    // Kills the download at each of its store calls, then at random moments
    // after its first change; answers the number of kills.
    int killEverywhere(const std::string& start) {
        restore();
        TracedRun whole = qbtest::TraceStoreCalls(download(kNew), tree, traced());
        if (!whole.started) {
            ADD_FAILURE() << "the download could not be traced";
            return 0;
        }
        EXPECT_EQ(whole.status, 0) << "an undisturbed download failed";
        EXPECT_FALSE(whole.calls.empty());
        // How long it takes, untraced, from its first change of the store.
        restore();
        TraceOptions timing = traced();
        timing.killAfterFirstChange = std::chrono::hours(1);
        TracedRun timed = qbtest::TraceStoreCalls(download(kNew), tree, timing);
        EXPECT_EQ(timed.status, 0) << "an undisturbed download failed";
        std::cout << start << ": the download makes " << whole.calls.size()
                  << " system calls on the store, and takes " << timed.afterFirstChange.count()
                  << " us from its first change of it to its end\n";
        if (std::getenv("QB_STORE_KILL_LIST") != nullptr) {
            for (const std::string& call : whole.calls) {
                std::cout << "    " << call << "\n";
            }
        }

        int kills = 0;
        int sawOld = 0;
        int sawNew = 0;
        size_t leftovers = 0;
        for (size_t n = 1; n <= whole.calls.size(); ++n) {
            restore();
            TraceOptions options = traced();
            options.killAtCall = n;
            TracedRun run = qbtest::TraceStoreCalls(download(kNew), tree, options);
            const std::string what = start + ", killed at call " + std::to_string(n) + " (" +
                                     (run.calls.empty() ? "?" : run.calls.back()) + ")";
            if (!run.killed) {
                // A run may take another path than the first (a different
                // number of calls); then it simply ended.
                EXPECT_EQ(run.status, 0) << what;
                continue;
            }
            ++kills;
            EXPECT_EQ(run.signal, SIGKILL) << what;
            Outcome outcome = inspect(what);
            sawOld += outcome.oldRecord ? 1 : 0;
            sawNew += outcome.newRecord ? 1 : 0;
            leftovers += outcome.leftovers.size();
            downloadAgain(what);
            if (HasFailure()) {
                return kills;
            }
        }

        std::mt19937 random(seed);
        const auto span = std::max<int64_t>(timed.afterFirstChange.count(), 1000);
        std::uniform_int_distribution<int64_t> delay(0, span);
        for (int i = 0; i < kRandomKills; ++i) {
            restore();
            TraceOptions options = traced();
            options.killAfterFirstChange = std::chrono::microseconds(delay(random));
            TracedRun run = qbtest::TraceStoreCalls(download(kNew), tree, options);
            const std::string what = start + ", seed " + std::to_string(seed) + ", killed " +
                                     std::to_string(options.killAfterFirstChange.count()) +
                                     " us after the first change";
            if (!run.killed || run.signal != SIGKILL) {
                EXPECT_EQ(run.status, 0) << what; // it ended before the moment came
            } else {
                ++kills;
            }
            Outcome outcome = inspect(what);
            sawOld += outcome.oldRecord ? 1 : 0;
            sawNew += outcome.newRecord ? 1 : 0;
            leftovers += outcome.leftovers.size();
            downloadAgain(what);
            if (HasFailure()) {
                return kills;
            }
        }
        std::cout << start << ": " << kills << " kills; the old record after " << sawOld
                  << ", the new one after " << sawNew << "; " << leftovers
                  << " temporary files left by killed runs\n";
        // Both outcomes occur: the kills fell before and after the record's
        // replacement.
        EXPECT_GT(sawOld, 0);
        EXPECT_GT(sawNew, 0);
        return kills;
    }

    ServerRig rig;
    TempDir base;
    std::string tree;
    uint32_t seed = 0;
    std::vector<uint8_t> oldFile;
    std::vector<uint8_t> newFile;
    std::map<std::string, std::vector<uint8_t>> snapshot;
};

} // namespace

TEST_F(StoreKill, FirstDownloadIntoAnEmptyStore) {
    const int kills = killEverywhere("empty store");
    RecordProperty("kills", kills);
}

TEST_F(StoreKill, DownloadOverAnEarlierOne) {
    qbtest::ProgramResult first = qbtest::RunProgram(download(kOld));
    ASSERT_EQ(first.status, 0) << first.err;
    takeSnapshot();
    ASSERT_FALSE(oldSettings().empty());
    const int kills = killEverywhere("earlier download");
    RecordProperty("kills", kills);
}
