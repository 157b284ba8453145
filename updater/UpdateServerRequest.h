// The questions the tool asks the update server, each one HTTP GET with
// fixed query parameters (see HTTPRequest), and the reading of the answers.
//
// An answer counts when its status is 200 and the first line of its body
// begins with "ok". The body is read as lines split at newlines, a run of
// newlines counting as one; a carriage return stays part of its line unless
// the request splits the line at one. Every request reports a failure as
// false after one line of the trace (DEBUG_ServerComm) and leaves its output
// arguments as they were, except that GetBuildList has emptied its map
// already, and GetBuild empties the payload once the answer was ok.
#ifndef UPDATER_UPDATESERVERREQUEST_H
#define UPDATER_UPDATESERVERREQUEST_H

#include "HTTPRequest.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class UpdateServerRequest {
public:
    using BuildMap = std::map<std::string, std::string>;
    using BuildList = std::vector<std::pair<std::string, std::string>>;

    // A null url means the built-in server.

    // ?op=hi&rv=2&
    static bool ping(const char* url);
    // ?op=qu&sn=SERIAL&; build from line 2, firmware from line 3 cut at the
    // first carriage return, each only when its line is there.
    static bool QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                           const char* url);
    // ?bld=&fw=&no_cal=&op=bird&sn=SERIAL&; the base64 text of line 2.
    static bool GetBuild(uint32_t serial, const std::string& firmware, const std::string& build,
                         std::string& payload, const char* url, bool noCalibration);
    // ?op=builds&sn=SERIAL&; one "BUILD;VERSION" line per build, split at
    // ";", carriage return and newline; lines shorter than 3 characters are
    // skipped; the first line for a build wins.
    static bool GetBuildList(uint32_t serial, BuildMap& builds, const char* url);
    // ?brief=true&fp=W0%20W1%20W2%20W3&op=fix&; the serial number from
    // line 2 (hexadecimal), the build from line 3 (0x hexadecimal, leading 0
    // octal, else decimal), each only when its line is there.
    static bool GetRecoveryInfo(const uint32_t fingerprint[4], uint32_t& serial, uint32_t& build,
                                const char* url);
    // ?json=false&op=ent_jwt&sn=SERIAL&; a token header.payload.signature
    // on line 2, each part at least 2 characters.
    static bool GetDeviceJWT(uint32_t serial, std::string& token, const char* url);

    // The reading of each answer, apart from its request: each request
    // above is its GET and, for an answer with status 200, the reader of the
    // same name. The output arguments are treated as above; ReadBuildList
    // empties its map first, ReadBuild takes the body over.
    static bool ReadPing(const HTTPResponse& response);
    static bool ReadQueryBuild(const HTTPResponse& response, std::string& build,
                               std::string& firmware);
    static bool ReadBuild(HTTPResponse& response, std::string& payload);
    static bool ReadBuildList(const HTTPResponse& response, BuildMap& builds);
    static bool ReadRecoveryInfo(const HTTPResponse& response, uint32_t& serial, uint32_t& build);
    static bool ReadDeviceJWT(const HTTPResponse& response, std::string& token);

    // Newest version first. Versions that are not three numbers in a row
    // ("1.2.3") come after all others, in the map's key order. Each part
    // counts by its low 8 bits, as a module reports it: 1.2.300 is 1.2.44.
    static BuildList SortBuildsByVersion(const BuildMap& builds);

    // The three parts of "a.b.c"; empty for any other number of parts.
    static std::vector<std::string> SplitQuorbitalVersion(const std::string& text);
};

#endif
