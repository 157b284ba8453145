// The Updater's server and store listings: downloading a build into the
// store (-G), the server's build list (-B), the store's (-L) and the
// device's feature token (-J).
#include "Updater.h"

#include "BirdFile.h"
#include "Interrupt.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "base64.h"
#include "path.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using Level = UpdaterDisplayInterface::Level;

// Whether downloaded bytes load as a BIRD file: the header's signature and
// version bytes, and a payload that inflates.
bool sLoadable(const uint8_t* bytes, size_t length) {
    constexpr size_t kHeader = 6; // signature, version
    if (length <= kHeader || GetInt(bytes) != BIRD_FILE_SIGNATURE || bytes[4] == 0 ||
        bytes[5] == 0) {
        return false;
    }
    return BirdFile::Inflates(bytes + kHeader, length - kHeader);
}

constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);
constexpr const char* kSpinnerLabel = "Downloading";
constexpr const char* kBirdExtension = ".bird";

// The leading decimal number of a text, as strtoul reads it (leading white
// space and trailing text ignored); nothing when the text does not begin
// with one or the number does not fit in 64 bits.
std::optional<unsigned long long> sLeadingNumber(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(start, &end, 10);
    if (end == start || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// A build number as the store and the server name it: the low 32 bits of
// the leading number, 0 (after the trace line) when there is none.
uint32_t sBuildNumber(const std::string& text) {
    std::optional<unsigned long long> number = sLeadingNumber(text);
    if (!number) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return static_cast<uint32_t>(*number);
}

} // namespace

bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl) {
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) {
        return false;
    }
    for (const auto& entry : builds) {
        std::optional<unsigned long long> number = sLeadingNumber(entry.first);
        if (!number) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            number = 0;
        }
        // A key beyond 32 bits names no build this tool can ask for.
        if (*number > UINT32_MAX) {
            Log::log(DEBUG_Updater, "Error: build %s is out of range.\n", entry.first.c_str());
            continue;
        }
        if (*number == build) {
            return true;
        }
    }
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& build, bool override,
                                    bool noCalibration) {
    uint32_t buildNumber = 0;
    if (!build.empty()) {
        std::optional<unsigned long long> number = sLeadingNumber(build);
        if (!number) {
            display.message(Level::Error, "Build number '%s' must be an number", build.c_str());
            return 0;
        }
        buildNumber = static_cast<uint32_t>(*number);
    }
    if (serialNumber == 0) {
        display.message(Level::Error, "Serial Number must be non-zero");
        return 0;
    }
    // A request that a Ctrl-C gave up is no failure of the server's: it
    // goes without a message (main reports the interruption).
    const char* url = serverUrl.c_str();
    if (!UpdateServerRequest::ping(url)) {
        if (!Interrupt_Requested()) {
            display.message(Level::Error, "Server request failed for %s", url);
        }
        return 0;
    }

    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "Download_Firmware");
    if (!store) {
        return 0;
    }
    UpdaterStoreItem device;
    try {
        if (!store->FindDevice(serialNumber, device)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
            device = store->AddDevice(serialNumber);
        }
    } catch (const std::runtime_error&) {
        display.message(Level::Error, "Could not create directory for storing BIRD file");
        return 0;
    }

    // Asked also for a named build: its firmware text goes with the request.
    std::string buildText;
    std::string firmwareText;
    if (!UpdateServerRequest::QueryBuild(serialNumber, buildText, firmwareText, url)) {
        if (!Interrupt_Requested()) {
            display.message(Level::Error, "No build information for device");
        }
        return 0;
    }
    if (buildNumber == 0) {
        buildNumber = sBuildNumber(buildText);
    }
    display.message(Level::Info, "Retrieving build %u", buildNumber);

    if (override) {
        display.message(Level::Info, "Override specified, skipping validation of build %u",
                        buildNumber);
    } else {
        display.message(Level::Info, "Validating build %u with server", buildNumber);
        if (!_valid_build(serialNumber, buildNumber, serverUrl)) {
            if (!Interrupt_Requested()) {
                display.message(Level::Error, "No valid build %u", buildNumber);
            }
            return 0;
        }
        display.message(Level::Info, "Build %u is valid", buildNumber);
    }

    // The request runs on a worker while this thread turns the spinner. The
    // worker owns copies of what it sends and writes only the payload, which
    // is read after the join. A Ctrl-C makes the request give up (see
    // HTTPRequest), so the wait ends soon after it; nothing is stored then.
    buildText = std::to_string(buildNumber);
    std::string payload;
    std::promise<bool> result;
    std::future<bool> done = result.get_future();
    std::thread worker([serialNumber, firmwareText, buildText, serverUrl = serverUrl, noCalibration,
                        &payload, result = std::move(result)]() mutable {
        bool ok = false;
        try {
            ok = UpdateServerRequest::GetBuild(serialNumber, firmwareText, buildText, payload,
                                               serverUrl.c_str(), noCalibration);
        } catch (const std::exception& error) {
            Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", error.what());
        }
        result.set_value(ok);
    });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        display.update_spinner(true, kSpinnerLabel);
        done.wait_for(kSpinnerPeriod);
    }
    display.update_spinner(false, kSpinnerLabel);
    const bool received = done.get();
    worker.join();
    if (Interrupt_Requested()) {
        return 0;
    }
    if (!received) {
        display.message(Level::Error, "Download failed");
    }

    if (payload.empty()) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // Decoded over the text itself: the file never needs a second buffer.
    size_t length = 0;
    if (!base64_decode_in_place(payload.data(), payload.size(), &length)) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    // Bytes that no later command could load (a server's error page, a
    // damaged file) are not stored: they would replace a good file of the
    // same build and become the latest download.
    if (!sLoadable(reinterpret_cast<const uint8_t*>(payload.data()), length)) {
        Log::log(DEBUG_ServerComm, "Download_Firmware: %zu bytes that are no BIRD file\n", length);
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    const std::string fileName = buildText + kBirdExtension;
    aErr err = device.WriteFile(fileName, payload.data(), length);
    payload = std::string();
    if (err != aErrNone) {
        display.message(Level::Error, "Failed to write file with %d", static_cast<int>(err));
        return 0;
    }
    device.attributes.Add("LATEST_DOWNLOAD", fileName);
    device.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeText());
    device.attributes.Save();
    return buildNumber;
}

Updater::BuildMap Updater::Get_BuildList(uint32_t serialNumber) {
    BuildMap builds;
    const char* url = serverUrl.c_str();
    if (!UpdateServerRequest::ping(url)) {
        display.message(Level::Error, "Server request failed for %s", url);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, url)) {
        display.message(Level::Error, "Failed to retrieve builds for %08X", serialNumber);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serialNumber) {
    std::string token;
    const char* url = serverUrl.c_str();
    if (!UpdateServerRequest::ping(url)) {
        display.message(Level::Error, "Server request failed for %s", url);
        return token;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serialNumber, token, url)) {
        display.message(Level::Error, "Failed to retrieve jwt for %08X", serialNumber);
        token.clear();
    }
    return token;
}

Updater::BuildMap Updater::Get_BuildListLocal(uint32_t serialNumber) {
    BuildMap builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
    if (!store) {
        return builds;
    }
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    for (const UpdaterStoreItem& item : items) {
        const std::string key = item.name.substr(0, item.name.find(kBirdExtension));
        std::string version;
        const std::string file = BuildPath(item.path, item.name);
        if (item.IsValid() && BirdFile::VerifyFile(file)) {
            // A file that passes the header check but cannot be loaded is
            // listed without a version.
            try {
                BirdFile bird(file);
                std::string named = bird.GetVersion();
                if (!named.empty()) {
                    version = named;
                    Log::log(DEBUG_Updater, "Get_BuildListLocal: [%s] version [%s]\n", file.c_str(),
                             version.c_str());
                }
            } catch (const std::runtime_error& error) {
                Log::log(DEBUG_Updater, "Get_BuildListLocal: [%s] %s\n", file.c_str(),
                         error.what());
            }
        } else {
            Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", file.c_str());
        }
        builds.emplace(key, version);
    }
    return builds;
}

void _display_builds(UpdaterDisplayInterface& display, const Updater::BuildMap& builds,
                     uint32_t serialNumber) {
    if (builds.empty()) {
        display.message(Level::Info, "No builds found for device [%08X]", serialNumber);
        return;
    }
    display.message(Level::Info, "Build List for device [%08X]:\n", serialNumber);
    display.message(Level::Info, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        display.message(Level::Info, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
    }
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(Level::Info, "%s", token.c_str());
}
