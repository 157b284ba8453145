// The Updater's download in this process: the build text as given to it,
// the worker and the spinner the main thread turns while it waits.
#include "RecordingDisplay.h"
#include "ServerRig.h"
#include "Updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using qbsim::server::ParseFault;
using qbtest::RecordingDisplay;
using qbtest::ServerRig;
using qbtest::TempDir;
using ::testing::ElementsAre;

namespace {

class UpdaterDownload : public ::testing::Test {
protected:
    // Each test starts with build 12, version 1.0.12, for the serial used throughout.
    void SetUp() override { rig.AddBuild("40F5849A", "12", "1.0.12"); }

    ServerRig rig;
    TempDir store;
    RecordingDisplay display;
    // Declared last because members are built in declaration order, and the Updater takes the
    // rig's URL, the store's path and the display.
    Updater updater{rig.Url(), store.path(), display};
};

} // namespace

TEST_F(UpdaterDownload, BuildTextIsReadByItsLeadingDigits) {
    // Not a number: refused before the server is asked anything.
    for (const char* text : {"abc", "-", " x1", "99999999999999999999999"}) {
        display.lines.clear();
        EXPECT_EQ(updater.Download_Firmware(0x40F5849A, text, false, false), 0u) << text;
        EXPECT_THAT(display.lines,
                    ElementsAre(std::string("E: Build number '") + text + "' must be an number"));
    }
    // Serial zero is refused with its own message, before the build text is looked at.
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.lines.back(), "E: Serial Number must be non-zero");
    // None of the refused calls reached the server.
    EXPECT_TRUE(rig.Targets().empty());

    // Leading white space and a tail are passed over; only the low 32 bits
    // count (4294967308 is 2^32 + 12).
    for (const char* text : {"12a", " 12", "4294967308"}) {
        display.lines.clear();
        // The fourth argument true goes out as no_cal=true, as the last recorded target shows.
        EXPECT_EQ(updater.Download_Firmware(0x40F5849A, text, false, true), 12u) << text;
        EXPECT_THAT(display.lines,
                    ElementsAre("I: Retrieving build 12", "I: Validating build 12 with server",
                                "I: Build 12 is valid"));
    }
    EXPECT_EQ(rig.Targets().back(), "/cgi/u?bld=12&fw=QB-HUB&no_cal=true&op=bird&sn=40F5849A&");
}

TEST_F(UpdaterDownload, SpinnerTurnsUntilTheWorkerIsDone) {
    // slow=600 keeps the worker busy long enough for the spinner to turn more than once.
    rig.server.SetFault(ParseFault("bird:slow=600"));
    // An empty build text still gives 12, the only build the server has.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 12u);
    ASSERT_GE(display.spinner.size(), 3u);
    EXPECT_EQ(display.spinner.front(), "on Downloading");
    EXPECT_EQ(display.spinner.back(), "off Downloading");
    // Every entry but the last is "on"; only the final one stops the spinner.
    for (size_t i = 0; i + 1 < display.spinner.size(); ++i) {
        EXPECT_EQ(display.spinner[i], "on Downloading");
    }
}

TEST_F(UpdaterDownload, FailedDownloadStopsTheSpinnerAndReports) {
    rig.server.SetFault(ParseFault("bird:truncate"));
    // The third argument true skips validation, as the second message shows. The cut download
    // returns 0, and the spinner is still stopped.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "12", true, false), 0u);
    EXPECT_EQ(display.spinner.back(), "off Downloading");
    EXPECT_THAT(display.lines,
                ElementsAre("I: Retrieving build 12",
                            "I: Override specified, skipping validation of build 12",
                            "E: Download failed", "E: Failed to retrieve a valid BIRD file"));
}

TEST_F(UpdaterDownload, StoreThatCannotBeMade) {
    // Puts a plain file where the store directory should be, so the store cannot be made.
    qbtest::WriteText(store / "file", "");
    Updater blocked(rig.Url(), store / "file", display);
    EXPECT_EQ(blocked.Download_Firmware(0x40F5849A, "", false, false), 0u);
    EXPECT_THAT(display.lines,
                ElementsAre("E: Failed to Create UpdaterStore in: Download_Firmware - Exception: "
                            "UpdaterStore: " +
                            store / "file" + " exists and is a file"));
    display.lines.clear();
    // The build list fails the same way: it returns an empty list, and the message names its own
    // method.
    EXPECT_TRUE(blocked.Get_BuildListLocal(0x40F5849A).empty());
    EXPECT_THAT(display.lines,
                ElementsAre("E: Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: "
                            "UpdaterStore: " +
                            store / "file" + " exists and is a file"));
}
