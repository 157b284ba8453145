// The listing of a discovery, row by row, and the two discovery callbacks
// the Updater hands to the library.
#include "Log.h"
#include "Updater.h"

#include "RecordingDisplay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qbtest::RecordingDisplay;

// The expected listings pair the USB title with the short header, and every other link type
// (TCPIP, INVALID, 255) with the header that has the IP address column.
const std::string kTitleUsb = "I: Discovered Devices: (USB)";
const std::string kTitleTcp = "I: Discovered Devices: (TCPIP)";
const std::string kTitleUnknown = "I: Discovered Devices: (Unknown)";
const std::string kHeaderUsb =
    "I:     Device    Module   Router  Model          Firmware Version (Build)";
const std::string kHeaderIp = "I:     Device    Module   Router  Model          Firmware Version "
                              "(Build)   [IP address]";

// usbId repeats the serial number; error and modelName stay as a new record has them, so only what
// a case sets afterwards can change a row.
DeviceInfo usbDevice(uint32_t serial, uint32_t model, uint8_t module, uint8_t router,
                     uint32_t build, uint8_t major, uint8_t minor, uint32_t patch) {
    DeviceInfo info;
    info.spec.type = USB;
    info.spec.serialNumber = serial;
    info.spec.usbId = serial;
    info.spec.model = model;
    info.spec.moduleAddress = module;
    info.spec.routerAddress = router;
    info.buildNumber = build;
    info.versionMajor = major;
    info.versionMinor = minor;
    info.versionPatch = patch;
    return info;
}

DeviceInfo tcpDevice(uint32_t serial, uint32_t model, const char* ip, uint32_t build) {
    DeviceInfo info = usbDevice(serial, model, 6, 6, build, 2, 15, 3);
    info.spec.type = TCPIP;
    memset(info.spec.transport, 0, sizeof info.spec.transport);
    info.spec.ipAddress = inet_addr(ip);
    info.spec.ipPort = 9000;
    return info;
}

// Returns every line the display recorded, title and header included, so each case compares the
// whole listing and not just its rows.
std::vector<std::string> listing(const DeviceList& devices, uint32_t linkType) {
    RecordingDisplay display;
    _display_device_list(display, devices, linkType);
    return display.lines;
}

TEST(DeviceList, RowForms) {
    // With aErrConnection the expected row holds the serial and the error text in place of the
    // module, router, model and version columns.
    DeviceInfo held = usbDevice(0x5D000003, 15, 2, 0, 0, 0, 0, 0);
    held.error = aErrConnection;
    // Unlike held, this record's error leaves its expected row in full: zero version, build 0 and
    // its address.
    DeviceInfo failedVersion = tcpDevice(0x5D000012, 15, "192.0.2.21", 0);
    failedVersion.versionMajor = failedVersion.versionMinor = 0;
    failedVersion.versionPatch = 0;
    failedVersion.error = aErrInvalidOption;
    // The model name comes from the link specifier's model number, not the record's
    // own name.
    DeviceInfo renamed = usbDevice(0xABCDEF01, 4, 0xFE, 0x10, 4294967295u, 1, 3, 300);
    renamed.modelName = "Something";
    // Model 99 shows as Unknown. The rows print module and router as two hex digits (0xFE as FE)
    // and the major version two wide, right-aligned: " 2.15.3" but "12.0.1". The build is printed
    // unsigned, so 4294967295 shows in full.
    DeviceInfo unknownModel = usbDevice(0x00000001, 99, 2, 0, 7, 12, 0, 1);

    struct Case {
        const char* name;
        DeviceList devices;
        uint32_t linkType;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"usb rows and a busy module",
         {usbDevice(0x5D000001, 14, 6, 0, 12345, 2, 15, 3), held, renamed, unknownModel},
         USB,
         {kTitleUsb, kHeaderUsb, "I:     5D000001  06       00      Dovran         2.15.3 (12345)",
          "I:     5D000003  [Error (25): Is someone else connected to this device?]",
          "I:     ABCDEF01  FE       10      Arvel          1.3.300 (4294967295)",
          "I:     00000001  02       00      Unknown       12.0.1 (7)"}},
        {"tcp rows carry their address, also after a failed query",
         {tcpDevice(0x5D000011, 14, "192.0.2.20", 12345), failedVersion},
         TCPIP,
         {kTitleTcp, kHeaderIp,
          "I:     5D000011  06       06      Dovran         2.15.3 (12345) [192.0.2.20]",
          "I:     5D000012  06       06      Elmtor         0.0.0 (0) [192.0.2.21]"}},
        {"an unknown link type has the address column; rows follow each device's own type",
         {usbDevice(0x5D000022, 14, 4, 2, 77, 2, 15, 1),
          tcpDevice(0x5D000023, 15, "10.255.0.1", 0)},
         INVALID,
         {kTitleUnknown, kHeaderIp, "I:     5D000022  04       02      Dovran         2.15.1 (77)",
          "I:     5D000023  06       06      Elmtor         2.15.3 (0) [10.255.0.1]"}},
        {"a tcp device in a usb listing keeps its address",
         {failedVersion},
         USB,
         {kTitleUsb, kHeaderUsb,
          "I:     5D000012  06       06      Elmtor         0.0.0 (0) [192.0.2.21]"}},
        {"empty usb", {}, USB, {kTitleUsb, "I:     No devices found."}},
        {"empty tcp", {}, TCPIP, {kTitleTcp, "I:     No devices found."}},
        {"empty, any other type", {}, 255, {kTitleUnknown, "I:     No devices found."}},
    };
    // SCOPED_TRACE adds the case's name to any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listing(c.devices, c.linkType), c.lines);
    }
}

// A default record has an all-zero spec and zero or empty fields, the same state the device
// callback leaves in the fields it does not fill.
TEST(DeviceList, NewRecordIsEmpty) {
    DeviceInfo info;
    const uint8_t zero[sizeof(linkSpec)] = {};
    EXPECT_EQ(memcmp(&info.spec, zero, sizeof zero), 0);
    EXPECT_EQ(info.networkAddress, 0);
    EXPECT_EQ(info.buildNumber, 0u);
    EXPECT_EQ(info.versionMajor + info.versionMinor + info.versionPatch, 0u);
    EXPECT_EQ(info.modelName, "");
    EXPECT_EQ(info.error, 0u);
}

// A pattern byte fills the transport area, so the memcmp of a stored spec also checks the
// transport bytes.
linkSpec specOf(uint32_t serial, linkType type, uint8_t fill) {
    linkSpec spec{};
    memset(spec.transport, fill, sizeof spec.transport);
    spec.type = type;
    spec.serialNumber = serial;
    spec.model = 14;
    return spec;
}

// The device callback returns true and sets taken for each module. Records keep discovery order
// and the whole spec, while build and model name stay empty.
TEST(DiscoveryCallbacks, DeviceCallbackKeepsEveryModuleInOrder) {
    DeviceList devices;
    const linkSpec first = specOf(0x11, USB, 0xA5);
    const linkSpec second = specOf(0x22, TCPIP, 0x5A);
    bool taken = false;
    EXPECT_TRUE(_discovered_device(&first, &taken, &devices));
    EXPECT_TRUE(taken);
    taken = false;
    EXPECT_TRUE(_discovered_device(&second, &taken, &devices));
    EXPECT_TRUE(taken);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(memcmp(&devices[0].spec, &first, sizeof first), 0);
    EXPECT_EQ(memcmp(&devices[1].spec, &second, sizeof second), 0);
    EXPECT_EQ(devices[1].buildNumber, 0u);
    EXPECT_EQ(devices[1].modelName, "");
}

// Each test logs into a temporary file with the package mask at 0. TearDown puts back the saved
// mask and output before closing the file, so later tests log as before.
class LinkCallback : public ::testing::Test {
protected:
    void SetUp() override {
        savedMask = Log::package_bitmask;
        savedOut = Log::fh;
        file = tmpfile();
        Log::SetOutput(file);
        Log::package_bitmask = 0;
    }
    void TearDown() override {
        Log::package_bitmask = savedMask;
        Log::SetOutput(savedOut);
        fclose(file);
    }
    // Flushes, then reads from the start, so each call returns everything logged since SetUp, not
    // just the newest lines.
    std::string logged() {
        fflush(file);
        rewind(file);
        std::string text;
        for (int c; (c = fgetc(file)) != EOF;) {
            text += static_cast<char>(c);
        }
        return text;
    }
    uint32_t savedMask = 0;
    FILE* savedOut = nullptr;
    FILE* file = nullptr;
};

TEST_F(LinkCallback, StopsAtTheWantedModuleAndKeepsItsType) {
    Log::ActivatePackage(DEBUG_Network_Link);
    // first holds the serial sought and second the link type found, INVALID until the module turns
    // up.
    LinkSearch search{0x40F5849A, INVALID};
    const linkSpec other = specOf(0x12345678, USB, 0);
    const linkSpec wanted = specOf(0x40F5849A, TCPIP, 0);

    bool taken = false;
    // Another module keeps the search going: true, second untouched, nothing logged.
    EXPECT_TRUE(_discovered_link(&other, &taken, &search));
    EXPECT_TRUE(taken); // every module is counted
    EXPECT_EQ(search.second, uint32_t(INVALID));
    EXPECT_EQ(logged(), "");

    taken = false;
    // The wanted module ends the search with false and stores its type. The log line gives the
    // serial as eight hex digits and TCPIP's number.
    EXPECT_FALSE(_discovered_link(&wanted, &taken, &search));
    EXPECT_TRUE(taken);
    EXPECT_EQ(search.second, uint32_t(TCPIP));
    EXPECT_EQ(logged(), "NETWORK: Found device [40F5849A] via link type [2]\n");

    // The line belongs to mask 0x100 alone.
    Log::package_bitmask = ~uint32_t(DEBUG_Network_Link);
    // The log still holds a single line afterwards, so this second find wrote nothing while
    // DEBUG_Network_Link was off.
    search.second = INVALID;
    EXPECT_FALSE(_discovered_link(&wanted, &taken, &search));
    EXPECT_EQ(logged(), "NETWORK: Found device [40F5849A] via link type [2]\n");
}

} // namespace
