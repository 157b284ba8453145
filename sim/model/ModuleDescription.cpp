/*
 * Turns the one-line "key=value" text form of a ModuleConfig into the record, and the record back
 * into text. Parsing splits the line at white space outside brackets and accepts each key once. It
 * fills fields from range-checked numbers and reads fault lists into Faults, then parses each
 * downstream description as a nested module. Every helper reports failure by throwing ParseError;
 * only parseModuleDescription catches it and turns it into an error message, and makeModule
 * rethrows that as std::invalid_argument. Formatting always writes serial, model, address, version
 * and build, and any other field only where it differs from a default-constructed ModuleConfig.
 */
#include "ModuleDescription.h"

#include "ModuleModel.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <vector>

namespace qbsim {

namespace {

// Thrown by sFail from any depth, including the recursive parse of downstream modules, and caught
// only in parseModuleDescription, so every helper can fail with one call and no return codes.
struct ParseError {
    std::string text;
};

[[noreturn]] void sFail(const std::string& text) {
    throw ParseError{text};
}

// Splits at `separator` (blank means any run of white space) outside [...].
std::vector<std::string> sSplit(const std::string& text, char separator) {
    // With ' ' empty parts are dropped ("a  b" gives a, b); with any other separator they are
    // kept, so "1,,2" split at ',' gives "1", "", "2" and the empty part then fails as a number.
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    bool any = false;
    auto flush = [&] {
        if (separator != ' ' || !current.empty()) {
            parts.push_back(current);
        }
        current.clear();
    };
    for (char c : text) {
        any = true;
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        // Separators inside brackets are kept, so "downstream=[serial=1 address=4; serial=2
        // address=6]" stays one word through the outer split at white space.
        if (depth == 0 && ((separator == ' ' && blank) || c == separator)) {
            flush();
            continue;
        }
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            // A ']' with no open '[' fails at once rather than at the end.
            if (--depth < 0) {
                sFail("unbalanced ']'");
            }
        }
        current += c;
    }
    if (depth != 0) {
        sFail("unbalanced '['");
    }
    // Empty text gives no parts at all; non-empty text always flushes a last part, so "a," split
    // at ',' gives "a" and "".
    if (any) {
        flush();
    }
    return parts;
}

std::string sTrim(const std::string& text) {
    size_t from = 0;
    size_t to = text.size();
    while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) {
        ++from;
    }
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) {
        --to;
    }
    return text.substr(from, to - from);
}

// base 0 takes decimal, or hexadecimal after "0x"/"0X" ("0x1F" gives 31, "1F" fails); base 16
// takes hex with or without the prefix; base 10 takes only decimal digits, so "0x1" fails there.
// Signs, empty text, trailing characters and values beyond 64 bits all fail as "not a number";
// values above max fail as "out of range".
uint64_t sNumber(const std::string& text, const std::string& what, uint64_t max, int base = 0) {
    std::string digits = text;
    if (base == 0) {
        base = 10;
        // The size check leaves a bare "0x" to the decimal path, where from_chars stops after the
        // '0' and the leftover 'x' makes it fail.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits = digits.substr(2);
        }
    } else if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
               (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        sFail(what + ": not a number: '" + text + "'");
    }
    if (value > max) {
        sFail(what + ": out of range: '" + text + "'");
    }
    return value;
}

// A hex value is taken as the packed version itself; dotted text is packed with packVersion, and
// fails when packVersion has no packing for it even though each part is within range.
uint32_t sVersion(const std::string& text, const std::string& what) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        return uint32_t(sNumber(text, what, 0xFFFFFFFF));
    }
    const std::vector<std::string> parts = sSplit(text, '.');
    // "2..0" splits into three parts with an empty middle, which then fails as a number rather
    // than here.
    if (parts.size() != 3) {
        sFail(what + ": expected MAJOR.MINOR.PATCH: '" + text + "'");
    }
    const auto major = uint32_t(sNumber(parts[0], what, 255, 10));
    const auto minor = uint32_t(sNumber(parts[1], what, 255, 10));
    const auto patch = uint32_t(sNumber(parts[2], what, 0xFFFFFF, 10));
    const auto packed = packVersion(major, minor, patch);
    if (!packed) {
        sFail(what + ": cannot be packed: '" + text + "'");
    }
    return *packed;
}

std::chrono::milliseconds sMillis(const std::string& text, const std::string& what) {
    // The cap is one day: 24 × 3600 × 1000 = 86,400,000 ms.
    return std::chrono::milliseconds(sNumber(text, what, 24ull * 3600 * 1000));
}

// "[@K][*N|*]" after a fault's other arguments.
FaultCount sCount(std::string& text, const std::string& what, FaultCount count) {
    // The count suffix is stripped from the end of `text` in place, '*' before '@', so "@2*3"
    // works: "*3" gives times 3, then "@2" gives skip 1. "*3@2" fails because "3@2" is not a
    // number.
    const size_t star = text.find('*');
    if (star != std::string::npos) {
        const std::string n = text.substr(star + 1);
        // A bare '*' means every occasion from then on (times 0); "*0" is refused since it would
        // hit nothing.
        count.times = n.empty() ? 0 : uint32_t(sNumber(n, what, 0xFFFFFFFF));
        if (!n.empty() && count.times == 0) {
            sFail(what + ": *0 would never strike");
        }
        text.erase(star);
    }
    const size_t at = text.find('@');
    if (at != std::string::npos) {
        const auto k = uint32_t(sNumber(text.substr(at + 1), what, 0xFFFFFFFF));
        if (k == 0) {
            sFail(what + ": occasions count from @1");
        }
        // @K is one-based: @1 skips none and @3 lets two pass. Fields the suffix does not name
        // keep the defaults passed in.
        count.skip = k - 1;
        text.erase(at);
    }
    return count;
}

RequestMatch sMatch(const std::string& text, const std::string& what) {
    RequestMatch match;
    // "any" and "sync" are words; anything else is COMMAND or COMMAND.SUB, each 0..255, so "95.2"
    // matches command 95 with second byte 2.
    if (text == "any") {
        return match;
    }
    if (text == "sync") {
        match.kind = RequestMatch::Kind::Sync;
        return match;
    }
    match.kind = RequestMatch::Kind::Command;
    const size_t dot = text.find('.');
    match.command = uint8_t(sNumber(text.substr(0, dot), what, 255));
    if (dot != std::string::npos) {
        match.sub = uint8_t(sNumber(text.substr(dot + 1), what, 255));
    }
    return match;
}

void sFault(const std::string& item, Faults& faults) {
    std::string text = item;
    const std::string what = "fault '" + item + "'";
    // The name runs up to the first colon and the arguments are everything after it; a fault with
    // no colon has no arguments.
    const size_t colon = text.find(':');
    std::string name = text.substr(0, colon);
    std::string args = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    // A count may follow the name directly (badsum@2) or the arguments.
    std::string& counted = colon == std::string::npos ? name : args;
    if (name == "drop") {
        DropReplyFault fault;
        // The count is stripped before args are checked or split, so "drop:95.2@2*" keeps "95.2"
        // as the request, skips one and then hits every time.
        fault.count = sCount(counted, what, FaultCount{});
        if (args.empty()) {
            sFail(what + ": drop needs a request, e.g. drop:95.2");
        }
        fault.match = sMatch(args, what);
        faults.dropReplies.push_back(fault);
        return;
    }
    if (name == "delay") {
        DelayReplyFault fault;
        // Delay defaults to every matching reply; "delay:50" with no second colon leaves the match
        // at Any, and "delay:50:95@3" delays command 95 from its third occasion on.
        fault.count = sCount(counted, what, FaultCount{0, 0});
        const size_t second = args.find(':');
        fault.delay = sMillis(args.substr(0, second), what);
        if (second != std::string::npos) {
            fault.match = sMatch(args.substr(second + 1), what);
        }
        faults.delayReplies.push_back(fault);
        return;
    }
    if (name == "truncate") {
        TruncateReplyFault fault;
        fault.count = sCount(counted, what, FaultCount{});
        const size_t second = args.find(':');
        if (second == std::string::npos) {
            sFail(what + ": truncate needs a length and a request, e.g. truncate:5:95.0");
        }
        // At most 28 data bytes kept; the length must come before the request.
        fault.length = uint8_t(sNumber(args.substr(0, second), what, 28));
        fault.match = sMatch(args.substr(second + 1), what);
        faults.truncateReplies.push_back(fault);
        return;
    }
    // These flags take neither arguments nor a count: "noack@2" falls through and fails as an
    // unknown fault, and "noack:x" fails as taking no arguments.
    if (name == "noack" && args.empty()) {
        faults.ignoreI2CProbe = true;
        return;
    }
    // "noreturn" and "noreturn:reboot" set the same flag; sFormat writes the short form.
    if (name == "noreturn" && (args.empty() || args == "reboot")) {
        faults.neverReturnAfterReboot = true;
        return;
    }
    if (name == "noreturn" && args == "load") {
        faults.neverReturnAfterLoad = true;
        return;
    }
    if (name == "hang" && args.empty()) {
        faults.hangAfterReboot = true;
        return;
    }
    if (name == "lateload" && args.empty()) {
        faults.lateLoadReply = true;
        return;
    }
    if (name == "cut") {
        // "cut" with no argument fails as "not a number" on the empty text.
        faults.disconnectAfterBytes = sNumber(args, what, UINT64_MAX);
        if (*faults.disconnectAfterBytes == 0) {
            sFail(what + ": cut needs at least one byte");
        }
        return;
    }
    // The remaining names carry their count on the name itself ("badsum@2*3"). Given twice, the
    // later one replaces the earlier, whereas drop, delay and truncate entries accumulate.
    const FaultCount count = sCount(name, what, FaultCount{});
    if (!args.empty()) {
        sFail(what + ": takes no arguments");
    }
    if (name == "badcount") {
        faults.wrongDataCount = count;
    } else if (name == "badsum") {
        faults.wrongSum = count;
    } else if (name == "refuse") {
        faults.refusePrepare = count;
    } else {
        sFail("unknown fault '" + item + "'");
    }
}

// `nested` marks a downstream module, which may have no downstream list and never keeps unknown
// keys. With keepUnknown at the top level, unknown keys are collected into `extras` instead of
// failing.
ModuleConfig sParse(const std::string& text, bool nested, bool keepUnknown,
                    std::map<std::string, std::string>& extras) {
    ModuleConfig config;
    std::set<std::string> seen;
    bool haveSerial = false;
    std::vector<std::string> downstream;
    for (const std::string& word : sSplit(text, ' ')) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            sFail("expected key=value: '" + word + "'");
        }
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        // Duplicates are rejected for every key, unknown ones included, before the value is looked
        // at.
        if (!seen.insert(key).second) {
            sFail("'" + key + "' given twice");
        }
        if (value.empty()) {
            sFail("'" + key + "' has no value");
        }
        if (key == "serial") {
            // The serial is always hexadecimal, "0x" optional: "serial=1A" gives 26.
            config.serialNumber = uint32_t(sNumber(value, key, 0xFFFFFFFF, 16));
            haveSerial = true;
        } else if (key == "model") {
            config.model = uint8_t(sNumber(value, key, 255));
        } else if (key == "address") {
            // Only the upper bound is checked here; evenness and the minimum of 2 are checked
            // after the loop.
            config.address = uint8_t(sNumber(value, key, 254));
        } else if (key == "router") {
            config.routerAddress = uint8_t(sNumber(value, key, 255));
        } else if (key == "version") {
            config.version = sVersion(value, key);
        } else if (key == "build") {
            config.build = uint32_t(sNumber(value, key, 0xFFFFFFFF));
        } else if (key == "personality") {
            if (value == "module") {
                config.personality = Personality::Module;
            } else if (value == "router") {
                config.personality = Personality::Router;
            } else if (value == "loader") {
                config.personality = Personality::Loader;
            } else {
                sFail("personality: module, router or loader, not '" + value + "'");
            }
        } else if (key == "downstream") {
            if (nested) {
                sFail("a module behind a router has no downstream modules");
            }
            // The whole value must be bracketed. Parts are trimmed and empty ones skipped, so a
            // trailing ';' is allowed; the descriptions are parsed only after the loop.
            if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
                sFail("downstream: expected [description; description]");
            }
            for (const std::string& part : sSplit(value.substr(1, value.size() - 2), ';')) {
                if (!sTrim(part).empty()) {
                    downstream.push_back(sTrim(part));
                }
            }
        } else if (key == "route") {
            if (value == "link") {
                config.routeGate = RouteGate::ForceRouteOrRouteToMe;
            } else if (value == "routetome") {
                config.routeGate = RouteGate::RouteToMe;
            } else {
                sFail("route: link or routetome, not '" + value + "'");
            }
        } else if (key == "uid") {
            const std::vector<std::string> words = sSplit(value, ':');
            if (words.size() != 4) {
                sFail("uid: expected four hex words W:W:W:W");
            }
            // The words are stored in the order given, each taken as hexadecimal.
            for (size_t i = 0; i < 4; ++i) {
                config.uniqueId[i] = uint32_t(sNumber(words[i], key, 0xFFFFFFFF, 16));
            }
        } else if (key == "loader-serial") {
            if (value == "own") {
                config.loaderUsesDefaultSerial = false;
            } else if (value == "default") {
                config.loaderUsesDefaultSerial = true;
            } else {
                sFail("loader-serial: own or default, not '" + value + "'");
            }
        } else if (key == "loadbase") {
            config.loadBase = uint32_t(sNumber(value, key, 0xFFFFFFFF));
        } else if (key == "blocksize") {
            config.blockSize = uint16_t(sNumber(value, key, 0xFFFF));
        } else if (key == "next-version") {
            config.nextVersion = sVersion(value, key);
        } else if (key == "next-build") {
            config.nextBuild = uint32_t(sNumber(value, key, 0xFFFFFFFF));
        } else if (key == "without") {
            for (const std::string& option : sSplit(value, ',')) {
                // Options go up to 63, and a repeated option collapses in the set.
                config.withoutOptions.insert(uint8_t(sNumber(option, key, 63)));
            }
        } else if (key == "heartbeat") {
            config.heartbeatInterval = sMillis(value, key);
        } else if (key == "heartbeat-value") {
            if (value == "alt") {
                config.heartbeatValue.reset();
            } else {
                // A fixed heartbeat value may only be 0 or 1; "alt" clears it back to alternating.
                config.heartbeatValue = uint8_t(sNumber(value, key, 1));
            }
        } else if (key == "load") {
            if (value == "restart") {
                config.loadKeepsLink = false;
            } else if (value == "stay") {
                config.loadKeepsLink = true;
            } else {
                sFail("load: restart or stay, not '" + value + "'");
            }
        } else if (key == "stream") {
            config.streamInterval = sMillis(value, key);
        } else if (key == "bytes") {
            for (const std::string& command : sSplit(value, ',')) {
                config.byteArrayCommands.insert(uint8_t(sNumber(command, key, 255)));
            }
        } else if (key == "restart") {
            config.restartTime = sMillis(value, key);
        } else if (key == "restart-delay") {
            config.restartDelay = sMillis(value, key);
        } else if (key == "frame-timeout") {
            config.frameTimeout = sMillis(value, key);
        } else if (key == "faults") {
            for (const std::string& item : sSplit(value, ',')) {
                sFault(item, config.faults);
            }
        } else if (keepUnknown && !nested) {
            extras[key] = value;
        } else {
            sFail("unknown key '" + key + "'");
        }
    }
    // These checks run after the loop, so key order never matters: personality=router may follow
    // downstream=.
    if (!haveSerial || config.serialNumber == 0) {
        sFail("serial=HEX is required and not 0");
    }
    if (config.address < 2 || (config.address & 1)) {
        sFail("address: even, 2..254");
    }
    if (!downstream.empty() && config.personality != Personality::Router) {
        sFail("downstream modules need personality=router");
    }
    // The router's own address is seeded into the set, so a downstream module at that address
    // fails as a clash just as two downstream modules would.
    std::set<uint8_t> addresses{config.address};
    for (const std::string& below : downstream) {
        std::map<std::string, std::string> none;
        // Nested parses have no extras to keep, so a throwaway map is passed.
        ModuleConfig module = sParse(below, true, false, none);
        if (module.personality == Personality::Router) {
            sFail("a module behind a router cannot be a router itself");
        }
        if (!addresses.insert(module.address).second) {
            sFail("two modules at address " + std::to_string(module.address));
        }
        config.downstream.push_back(std::move(module));
    }
    return config;
}

std::string sHex(uint32_t value) {
    // Eight upper-case digits, zero-padded (26 gives "0000001A"), which sNumber reads back with
    // base 16 or as "0x" text.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string sVersionText(uint32_t packed) {
    // Dotted text is written only when unpacking and repacking give back the same value; any other
    // packed value is written as "0x" plus hex, which sVersion takes verbatim.
    const VersionParts parts = unpackVersion(packed);
    const auto repacked = packVersion(parts.major, parts.minor, parts.patch);
    if (repacked && *repacked == packed) {
        return std::to_string(parts.major) + "." + std::to_string(parts.minor) + "." +
               std::to_string(parts.patch);
    }
    return "0x" + sHex(packed);
}

std::string sMatchText(const RequestMatch& match) {
    switch (match.kind) {
    case RequestMatch::Kind::Any:
        return "any";
    case RequestMatch::Kind::Sync:
        return "sync";
    case RequestMatch::Kind::Command:
        break;
    }
    std::string text = std::to_string(match.command);
    if (match.sub) {
        text += "." + std::to_string(*match.sub);
    }
    return text;
}

// Empty when the count equals the fault kind's default. Otherwise it writes "@K" with K = skip + 1
// and, if times differs from the default, "*N" or a bare "*" for 0, in the order sCount reads
// them. For drop (default {0, 1}), {2, 0} gives "@3*"; for delay (default {0, 0}), {0, 1} gives
// "*1".
std::string sCountText(const FaultCount& count, const FaultCount& usual) {
    if (count == usual) {
        return {};
    }
    std::string text;
    if (count.skip != 0) {
        text += "@" + std::to_string(count.skip + 1);
    }
    if (count.times != usual.times) {
        text += count.always() ? std::string("*") : "*" + std::to_string(count.times);
    }
    return text;
}

std::string sFormat(const ModuleConfig& config) {
    // `usual` is a default-constructed record; optional fields are written only when they differ
    // from it, or when set.
    const ModuleConfig usual;
    std::string text = "serial=" + sHex(config.serialNumber);
    auto add = [&](const std::string& word) { text += " " + word; };
    add("model=" + std::to_string(config.model));
    add("address=" + std::to_string(config.address));
    if (config.routerAddress != 0) {
        add("router=" + std::to_string(config.routerAddress));
    }
    add("version=" + sVersionText(config.version));
    add("build=" + std::to_string(config.build));
    if (config.personality == Personality::Router) {
        add("personality=router");
    } else if (config.personality == Personality::Loader) {
        add("personality=loader");
    }
    if (!config.downstream.empty()) {
        std::string list;
        for (const ModuleConfig& below : config.downstream) {
            // Downstream modules are formatted recursively and joined with "; ", which sParse
            // splits at ';' and trims.
            list += (list.empty() ? "" : "; ") + sFormat(below);
        }
        add("downstream=[" + list + "]");
    }
    if (config.routeGate == RouteGate::RouteToMe) {
        add("route=routetome");
    }
    if (config.uniqueId != usual.uniqueId) {
        add("uid=" + sHex(config.uniqueId[0]) + ":" + sHex(config.uniqueId[1]) + ":" +
            sHex(config.uniqueId[2]) + ":" + sHex(config.uniqueId[3]));
    }
    if (config.loaderUsesDefaultSerial) {
        add("loader-serial=default");
    }
    if (config.loadBase != usual.loadBase) {
        add("loadbase=0x" + sHex(config.loadBase));
    }
    if (config.blockSize != usual.blockSize) {
        add("blocksize=" + std::to_string(config.blockSize));
    }
    if (config.nextVersion) {
        add("next-version=" + sVersionText(*config.nextVersion));
    }
    if (config.nextBuild) {
        add("next-build=" + std::to_string(*config.nextBuild));
    }
    if (!config.withoutOptions.empty()) {
        std::string list;
        for (uint8_t option : config.withoutOptions) {
            list += (list.empty() ? "" : ",") + std::to_string(option);
        }
        add("without=" + list);
    }
    if (config.heartbeatInterval != usual.heartbeatInterval) {
        add("heartbeat=" + std::to_string(config.heartbeatInterval.count()));
    }
    if (config.heartbeatValue) {
        add("heartbeat-value=" + std::to_string(*config.heartbeatValue));
    }
    if (config.loadKeepsLink) {
        add("load=stay");
    }
    if (config.streamInterval != usual.streamInterval) {
        add("stream=" + std::to_string(config.streamInterval.count()));
    }
    if (!config.byteArrayCommands.empty()) {
        std::string list;
        for (uint8_t command : config.byteArrayCommands) {
            list += (list.empty() ? "" : ",") + std::to_string(command);
        }
        add("bytes=" + list);
    }
    if (config.restartTime != usual.restartTime) {
        add("restart=" + std::to_string(config.restartTime.count()));
    }
    if (config.restartDelay != usual.restartDelay) {
        add("restart-delay=" + std::to_string(config.restartDelay.count()));
    }
    if (config.frameTimeout != usual.frameTimeout) {
        add("frame-timeout=" + std::to_string(config.frameTimeout.count()));
    }
    // Faults come out grouped by kind in a fixed order, not in the order they were given.
    std::vector<std::string> faults;
    const Faults& f = config.faults;
    for (const DropReplyFault& drop : f.dropReplies) {
        faults.push_back("drop:" + sMatchText(drop.match) + sCountText(drop.count, FaultCount{}));
    }
    for (const DelayReplyFault& delay : f.delayReplies) {
        std::string item = "delay:" + std::to_string(delay.delay.count());
        // An Any match is left off, the form sFault reads back as Any when there is no second
        // colon.
        if (!(delay.match == RequestMatch{})) {
            item += ":" + sMatchText(delay.match);
        }
        faults.push_back(item + sCountText(delay.count, FaultCount{0, 0}));
    }
    for (const TruncateReplyFault& truncate : f.truncateReplies) {
        faults.push_back("truncate:" + std::to_string(truncate.length) + ":" +
                         sMatchText(truncate.match) + sCountText(truncate.count, FaultCount{}));
    }
    if (f.wrongDataCount) {
        faults.push_back("badcount" + sCountText(*f.wrongDataCount, FaultCount{}));
    }
    if (f.wrongSum) {
        faults.push_back("badsum" + sCountText(*f.wrongSum, FaultCount{}));
    }
    if (f.refusePrepare) {
        faults.push_back("refuse" + sCountText(*f.refusePrepare, FaultCount{}));
    }
    if (f.ignoreI2CProbe) {
        faults.push_back("noack");
    }
    if (f.neverReturnAfterReboot) {
        faults.push_back("noreturn");
    }
    if (f.neverReturnAfterLoad) {
        faults.push_back("noreturn:load");
    }
    if (f.hangAfterReboot) {
        faults.push_back("hang");
    }
    if (f.lateLoadReply) {
        faults.push_back("lateload");
    }
    if (f.disconnectAfterBytes) {
        faults.push_back("cut:" + std::to_string(*f.disconnectAfterBytes));
    }
    if (!faults.empty()) {
        std::string list;
        for (const std::string& item : faults) {
            list += (list.empty() ? "" : ",") + item;
        }
        add("faults=" + list);
    }
    return text;
}

} // namespace

DescriptionResult parseModuleDescription(const std::string& text, bool keepUnknown) {
    DescriptionResult result;
    try {
        result.config = sParse(text, false, keepUnknown, result.extras);
    } catch (const ParseError& error) {
        // On failure the config is reset and the extras cleared, so nothing half-parsed comes back
        // with the error.
        result.config = ModuleConfig{};
        result.extras.clear();
        result.error = error.text;
    }
    return result;
}

std::string formatModuleDescription(const ModuleConfig& config) {
    return sFormat(config);
}

std::unique_ptr<ModuleModel> makeModule(const std::string& description) {
    // The second argument is left to its default here; failure is tested through the result's bool
    // conversion and becomes std::invalid_argument with the parser's message prefixed.
    DescriptionResult parsed = parseModuleDescription(description);
    if (!parsed) {
        throw std::invalid_argument("module description: " + parsed.error);
    }
    return std::make_unique<ModuleModel>(std::move(parsed.config));
}

} // namespace qbsim
