/*
 * Talks to the update server. Each public Get, Query or ping call sends one HTTP GET whose "op"
 * parameter picks the operation, then passes the response to a matching Read method, which can
 * also parse a response obtained elsewhere. Replies are lines of text: the first must begin with
 * "ok", and the following lines carry the build, payload, serial, token or build list. Requests go
 * to the given URL, or to the default server URL when it is null. Versions of the form
 * major.minor.patch are split and turned into keys to order build lists, with well-formed versions
 * ahead of malformed ones.
 */
#include "UpdateServerRequest.h"

#include "HTTPRequest.h"
#include "Log.h"
#include "ServerDefaults.h"
#include "aVersion.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

namespace {

using Parameters = std::map<std::string, std::string>;

std::string sSerialText(uint32_t serial) {
    char text[9];
    // Eight upper-case hex digits, zero-padded: 0x1A2B becomes "00001A2B". The buffer holds the
    // eight digits and the terminating NUL.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// The lines of a body: the text between newlines, empty ones left out.
// Stops after `most` lines.
std::vector<std::string_view> sLines(std::string_view body, size_t most = SIZE_MAX) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (lines.size() < most) {
        // Skipping every newline before a line drops empty lines: "ok\n\nB1\n" yields "ok" and
        // "B1". A '\r' before a newline stays in the line. The views point into body and are valid
        // only while it lives.
        pos = body.find_first_not_of('\n', pos);
        if (pos == std::string_view::npos) {
            break;
        }
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        lines.push_back(body.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

// The next piece of text from pos that holds none of the delimiters, a run
// of delimiters counting as one; nothing when only delimiters are left.
std::optional<std::string_view> sToken(std::string_view text, size_t& pos,
                                       std::string_view delimiters) {
    size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) {
        pos = text.size();
        return std::nullopt;
    }
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) {
        pos = text.size();
        return text.substr(start);
    }
    // pos steps over only the delimiter that ended the token; the next call skips any further
    // ones, so "b1;;1.2.3" gives "b1" and then "1.2.3".
    pos = end + 1;
    return text.substr(start, end - start);
}

std::string sText(std::string_view view) {
    return std::string(view);
}

// Performs the request; nothing, after its trace line, when it raised or
// answered another status than 200.
std::optional<HTTPResponse> sGet(const char* name, const char* url, const Parameters& parameters) {
    // A null url falls back to kDefaultServerUrl.
    const std::string base = url != nullptr ? url : kDefaultServerUrl;
    try {
        HTTPResponse response = HTTPRequest::GET(base, parameters);
        if (response.get_status() != 200) {
            // Only the label differs: ping is logged as PING, the others under their own name,
            // both with status and body.
            if (std::string_view(name) == "ping") {
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), response.get_response().c_str());
            } else {
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                         static_cast<int>(response.get_status()), response.get_response().c_str());
            }
            return std::nullopt;
        }
        return response;
    } catch (const std::exception& error) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, error.what());
        return std::nullopt;
    }
}

// Whether the first line begins with "ok"; logs the failure when not.
bool sAnswerIsOk(const char* name, const HTTPResponse& response,
                 const std::vector<std::string_view>& lines) {
    // Only the first two characters are compared, so "okay" also passes. The failure log shows the
    // request, not the body.
    if (lines.empty() || lines[0].substr(0, 2) != "ok") {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                 response.get_request().c_str());
        return false;
    }
    return true;
}

// A version part as a module counts it: a decimal integer (leading white
// space and a sign allowed, trailing text ignored) cut to its low 8 bits.
bool sVersionPart(const std::string& text, uint8_t& part, std::string& why) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // "  +7x" gives 7, "300" gives 44 (300 minus 256), and "-1" gives 255. "abc" is not a number,
    // and values beyond int fail rather than wrap.
    long value = strtol(start, &end, 10);
    if (end == start) {
        why = "[" + text + "] is not a number";
        return false;
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        why = "[" + text + "] is out of range";
        return false;
    }
    part = static_cast<uint8_t>(static_cast<int>(value));
    return true;
}

struct SortKey {
    bool wellFormed = false;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
};

SortKey sSortKey(const std::string& version) {
    SortKey key;
    // SplitQuorbitalVersion returns nothing unless there are exactly three parts, so any version
    // without exactly two dots lands here.
    std::vector<std::string> parts = UpdateServerRequest::SplitQuorbitalVersion(version);
    std::string why;
    if (parts.size() != 3) {
        why = "[" + version + "] is not major.minor.patch";
    } else if (sVersionPart(parts[0], key.major, why) && sVersionPart(parts[1], key.minor, why) &&
               sVersionPart(parts[2], key.patch, why)) {
        key.wellFormed = true;
        return key;
    }
    // The failure is logged under the label "_sortVersion", and a key with wellFormed false is
    // returned, so that version sorts after all well-formed ones.
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
             why.c_str());
    return SortKey{};
}

} // namespace

bool UpdateServerRequest::ping(const char* url) {
    // rv=2 is sent with every ping.
    auto response = sGet("ping", url, {{"op", "hi"}, {"rv", "2"}});
    return response && ReadPing(*response);
}

bool UpdateServerRequest::ReadPing(const HTTPResponse& response) {
    // Only the first line is examined.
    return sAnswerIsOk("ping", response, sLines(response.get_response(), 1));
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const char* url) {
    auto response = sGet("QueryBuild", url, {{"op", "qu"}, {"sn", sSerialText(serial)}});
    return response && ReadQueryBuild(*response, build, firmware);
}

bool UpdateServerRequest::ReadQueryBuild(const HTTPResponse& response, std::string& build,
                                         std::string& firmware) {
    // Three lines at most: the ok line, the build and the firmware.
    auto lines = sLines(response.get_response(), 3);
    if (!sAnswerIsOk("QueryBuild", response, lines)) {
        return false;
    }
    // Outputs stay as they were when the reply has fewer lines. The build line keeps any '\r',
    // while the firmware is cut at its first '\r'.
    if (lines.size() > 1) {
        build = sText(lines[1]);
    }
    if (lines.size() > 2) {
        std::string_view line = lines[2];
        firmware = sText(line.substr(0, line.find('\r')));
    }
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware,
                                   const std::string& build, std::string& payload, const char* url,
                                   bool noCalibration) {
    // no_cal is sent as the text "true" or "false".
    auto response = sGet("GetBuild", url,
                         {{"bld", build},
                          {"fw", firmware},
                          {"no_cal", noCalibration ? "true" : "false"},
                          {"op", "bird"},
                          {"sn", sSerialText(serial)}});
    return response && ReadBuild(*response, payload);
}

bool UpdateServerRequest::ReadBuild(HTTPResponse& response, std::string& payload) {
    std::string& body = response.get_response();
    // Only the ok line and the payload line are split off, so the rest of a large body is not
    // split into lines.
    auto lines = sLines(body, 2);
    if (!sAnswerIsOk("GetBuild", response, lines)) {
        return false;
    }
    // payload is emptied even when the reply has no payload line.
    payload.clear();
    if (lines.size() > 1) {
        // The payload is most of the body: take the body over and cut it to
        // the line in place, rather than copy it.
        const size_t start = static_cast<size_t>(lines[1].data() - body.data());
        const size_t length = lines[1].size();
        payload = std::move(body);
        payload.resize(start + length);
        payload.erase(0, start);
    }
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url) {
    // Cleared before the request, so a failed call leaves builds empty. ReadBuildList clears it
    // again for direct callers.
    builds.clear();
    auto response = sGet("GetBuildList", url, {{"op", "builds"}, {"sn", sSerialText(serial)}});
    return response && ReadBuildList(*response, builds);
}

bool UpdateServerRequest::ReadBuildList(const HTTPResponse& response, BuildMap& builds) {
    const char* name = "GetBuildList";
    builds.clear();
    auto lines = sLines(response.get_response());
    if (!sAnswerIsOk(name, response, lines)) {
        return false;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Lines under three characters are skipped.
        if (line.size() < 3) {
            continue;
        }
        const std::string entry = sText(line);
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, entry.c_str());
        size_t pos = 0;
        // Entries are "build;version", and a run of ';' counts as one. A line without a version
        // maps the build to an empty string. The log shows at most ten characters of each.
        auto build = sToken(line, pos, ";\r\n");
        if (!build) {
            continue;
        }
        auto version = sToken(line, pos, ";\r\n");
        const std::string buildText = sText(*build);
        const std::string versionText = version ? sText(*version) : std::string();
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, buildText.c_str(),
                 versionText.c_str());
        builds.emplace(buildText, versionText);
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial,
                                          uint32_t& build, const char* url) {
    const char* name = "GetRecoveryInfo";
    // "%%" yields a literal '%', so the four words are joined by "%20". That makes 41 characters,
    // which fit the 64-byte buffer.
    char fp[64];
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    auto response = sGet(name, url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}});
    return response && ReadRecoveryInfo(*response, serial, build);
}

bool UpdateServerRequest::ReadRecoveryInfo(const HTTPResponse& response, uint32_t& serial,
                                           uint32_t& build) {
    const char* name = "GetRecoveryInfo";
    auto lines = sLines(response.get_response(), 3);
    if (!sAnswerIsOk(name, response, lines)) {
        return false;
    }
    std::string text[3];
    // At most three lines were split off, so the three strings always suffice.
    for (size_t i = 0; i < lines.size(); ++i) {
        text[i] = sText(lines[i]);
    }
    if (lines.size() > 1) {
        // The serial is read as hex and the build with base 0: "0x10" gives 16, "010" gives 8 and
        // "10" gives 10. Text that does not start with a number gives 0, and a trailing '\r' just
        // ends the number. Missing lines leave serial and build unchanged.
        serial = static_cast<uint32_t>(strtoul(text[1].c_str(), nullptr, 16));
    }
    if (lines.size() > 2) {
        build = static_cast<uint32_t>(strtoul(text[2].c_str(), nullptr, 0));
    }
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", name, text[0].c_str(), text[1].c_str(),
             text[2].c_str());
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url) {
    auto response = sGet("GetDeviceJWT", url,
                         {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}});
    return response && ReadDeviceJWT(*response, token);
}

bool UpdateServerRequest::ReadDeviceJWT(const HTTPResponse& response, std::string& token) {
    const char* name = "GetDeviceJWT";
    auto lines = sLines(response.get_response(), 2);
    if (!sAnswerIsOk(name, response, lines)) {
        return false;
    }
    // token is left unchanged on every failure.
    if (lines.size() < 2 || lines[1].size() < 3) {
        return false;
    }
    std::string_view line = lines[1];
    size_t pos = 0;
    // Header and claims end at a '.', while the signature runs to the first '\r' or '\n' or the
    // end of the line, so a dot inside it is kept. A run of dots counts as one: "a..b" reads as
    // header "a" and claims "b".
    auto header = sToken(line, pos, ".");
    auto claims = header ? sToken(line, pos, ".") : std::nullopt;
    auto signature = claims ? sToken(line, pos, "\r\n") : std::nullopt;
    // Each part must be at least two characters long. The token is rebuilt from the parts, which
    // drops any '\r'.
    if (!signature || header->size() < 2 || claims->size() < 2 || signature->size() < 2) {
        return false;
    }
    const std::string entry = sText(line);
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, entry.c_str());
    token = sText(*header) + "." + sText(*claims) + "." + sText(*signature);
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitQuorbitalVersion(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() != 3) {
        parts.clear();
    }
    return parts;
}

UpdateServerRequest::BuildList UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    struct Entry {
        std::pair<std::string, std::string> build;
        SortKey key;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    for (const auto& build : builds) {
        // Each version's key is computed once, before sorting, not on every comparison.
        entries.push_back({build, sSortKey(build.second)});
    }
    // A stable sort keeps equal versions, and all malformed ones, in key order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Well-formed versions sort ahead of malformed ones. Parts are compared after the 8-bit
        // cut, so "1.256.0" ranks with "1.0.0".
        if (a.key.wellFormed != b.key.wellFormed) {
            return a.key.wellFormed;
        }
        if (!a.key.wellFormed) {
            return false;
        }
        // a is newer when b is not at least a.
        return !aVersion_IsAtLeastCompare(b.key.major, b.key.minor, b.key.patch, a.key.major,
                                          a.key.minor, a.key.patch);
    });
    BuildList sorted;
    sorted.reserve(entries.size());
    for (auto& entry : entries) {
        // The pairs are moved out of entries, which is not used again.
        sorted.push_back(std::move(entry.build));
    }
    return sorted;
}
