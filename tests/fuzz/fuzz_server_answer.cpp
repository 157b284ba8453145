// The update server's answers as the tool reads them: the body arrives in
// pieces as the receive path collects it, and is read by the reader of one
// of the six questions. What a reader accepts must be what the protocol
// allows; a BIRD payload goes on through both base64 decoders, a build list
// through the sort the listing uses.
#include "FuzzSupport.h"
#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "base64.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool hasAny(const std::string& text, const char* characters) {
    return text.find_first_of(characters) != std::string::npos;
}

// An accepted answer's first line (runs of newlines count as one) begins
// with "ok".
bool startsOk(const std::string& body) {
    const size_t start = body.find_first_not_of('\n');
    return start != std::string::npos && body.compare(start, 2, "ok") == 0;
}

void checkPayload(const std::string& payload) {
    size_t length = 0;
    std::unique_ptr<uint8_t[]> copy = base64_decode(payload.data(), payload.size(), &length);
    std::string inPlace = payload;
    size_t inPlaceLength = 0;
    const bool decoded = base64_decode_in_place(inPlace.data(), inPlace.size(), &inPlaceLength);
    qbfuzz::check(decoded == (copy != nullptr));
    if (decoded) {
        qbfuzz::check(length == inPlaceLength && length <= payload.size());
        qbfuzz::check(length == 0 || memcmp(copy.get(), inPlace.data(), length) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qbfuzz::quietLogging(DEBUG_ServerComm);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz::Input input(data, size);
    const unsigned question = input.choose(6);
    const size_t piece = input.byte();
    const std::vector<uint8_t> bytes = input.rest();
    const std::string body(bytes.begin(), bytes.end());

    // The receive path: the body in pieces of `piece` bytes (all at once for 0).
    HTTPResponse response("http://127.0.0.1/cgi/u?op=fuzz&");
    for (size_t at = 0; at < body.size();) {
        const size_t n = piece == 0 ? body.size() : std::min(piece, body.size() - at);
        response.process(body.data() + at, n);
        at += n;
    }
    response.set_status(200);
    qbfuzz::check(response.get_response() == body);

    bool accepted = false;
    switch (question) {
    case 0:
        accepted = UpdateServerRequest::ReadPing(response);
        break;
    case 1: {
        std::string build = "unset";
        std::string firmware = "unset";
        accepted = UpdateServerRequest::ReadQueryBuild(response, build, firmware);
        if (accepted) {
            qbfuzz::check(!hasAny(build, "\n") && !hasAny(firmware, "\r\n"));
        } else {
            qbfuzz::check(build == "unset" && firmware == "unset");
        }
        break;
    }
    case 2: {
        std::string payload = "unset";
        accepted = UpdateServerRequest::ReadBuild(response, payload);
        if (accepted) {
            qbfuzz::check(!hasAny(payload, "\n") && body.find(payload) != std::string::npos);
            checkPayload(payload);
        } else {
            qbfuzz::check(payload == "unset");
        }
        break;
    }
    case 3: {
        UpdateServerRequest::BuildMap builds{{"stale", "0.0.0"}};
        accepted = UpdateServerRequest::ReadBuildList(response, builds);
        qbfuzz::check(accepted || builds.empty());
        for (const auto& [build, version] : builds) {
            qbfuzz::check(!build.empty() && !hasAny(build, ";\r\n") && !hasAny(version, ";\r\n"));
        }
        // The listing's order holds every build once.
        UpdateServerRequest::BuildList sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        qbfuzz::check(sorted.size() == builds.size());
        for (const auto& entry : sorted) {
            auto found = builds.find(entry.first);
            qbfuzz::check(found != builds.end() && found->second == entry.second);
        }
        break;
    }
    case 4: {
        uint32_t serial = 0x5A5A5A5A;
        uint32_t build = 0xA5A5A5A5;
        accepted = UpdateServerRequest::ReadRecoveryInfo(response, serial, build);
        qbfuzz::check(accepted || (serial == 0x5A5A5A5A && build == 0xA5A5A5A5));
        break;
    }
    default: {
        std::string token = "unset";
        accepted = UpdateServerRequest::ReadDeviceJWT(response, token);
        if (accepted) {
            // header.claims.signature, each part at least 2 characters.
            const size_t first = token.find('.');
            const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
            qbfuzz::check(second != std::string::npos && first >= 2 && second - first > 2 &&
                          token.size() - second > 2 && !hasAny(token, "\n"));
        } else {
            qbfuzz::check(token == "unset");
        }
        break;
    }
    }
    qbfuzz::check(!accepted || startsOk(body));
    return 0;
}
