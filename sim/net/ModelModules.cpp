/*
 * Turns a text description of a simulated module into an entry on a TCP rig. takeWords pulls
 * chosen key=value words out of the description, and takeNetworkKeys uses it to fill the IP
 * address and port of a TcpModuleConfig. addModel then parses the remaining text as a module
 * description, builds a ModuleModel from it and adds it to the rig, and modelRig does this for a
 * rig with one module. A bad port, address, repeated key or description raises
 * std::invalid_argument.
 */
#include "ModelModules.h"

#include "ModuleDescription.h"
#include "ModuleModel.h"

#include <arpa/inet.h>
#include <cctype>
#include <stdexcept>

namespace qbsim::net {

namespace {

// Accepts only plain decimal text naming 1 to 65535. std::stoul alone would allow leading blanks
// or a sign, so the first character must also be a digit, and it must consume the whole text:
// "80x" stops at 2 of 3 characters and is rejected.
uint16_t sPort(const std::string& text) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 10);
    } catch (const std::exception&) {
        // Empty, non-numeric or too-large text leaves used at 0, so the check below rejects it.
        used = 0;
    }
    if (text.empty() || used != text.size() || value == 0 || value > 65535 ||
        !std::isdigit(static_cast<unsigned char>(text[0]))) {
        throw std::invalid_argument("port=" + text + ": not a TCP port");
    }
    return static_cast<uint16_t>(value);
}

} // namespace

std::string takeWords(const std::string& description, const std::set<std::string>& keys,
                      std::map<std::string, std::string>& taken) {
    std::string rest = description;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) {
            ++i;
        }
        // One word; brackets keep nested descriptions in one piece.
        const size_t start = i;
        int depth = 0;
        while (i < rest.size() &&
               (depth > 0 || !std::isspace(static_cast<unsigned char>(rest[i])))) {
            // Counting brackets keeps blanks inside them from ending the word, so "sub=[a b]"
            // stays one word.
            depth += rest[i] == '[' ? 1 : rest[i] == ']' ? -1 : 0;
            ++i;
        }
        const std::string word = rest.substr(start, i - start);
        const size_t equals = word.find('=');
        const std::string key = word.substr(0, equals);
        // Words without '=' or with a key not asked for stay in the returned text.
        if (equals == std::string::npos || keys.count(key) == 0) {
            continue;
        }
        if (!taken.emplace(key, word.substr(equals + 1)).second) {
            throw std::invalid_argument(key + "= given twice");
        }
        // Removing the word shifts the rest left, so scanning resumes at start.
        rest.erase(start, i - start);
        i = start;
    }
    // Tidy the blanks the removed words leave.
    std::string tidy;
    // Collapses each run of blanks to one and drops leading blanks; the loop below drops the
    // trailing one.
    for (char c : rest) {
        if (std::isspace(static_cast<unsigned char>(c)) &&
            (tidy.empty() || std::isspace(static_cast<unsigned char>(tidy.back())))) {
            continue;
        }
        tidy += c;
    }
    while (!tidy.empty() && std::isspace(static_cast<unsigned char>(tidy.back()))) {
        tidy.pop_back();
    }
    return tidy;
}

std::string takeNetworkKeys(const std::string& description, TcpModuleConfig& config) {
    std::map<std::string, std::string> taken;
    std::string rest = takeWords(description, {"ip", "port"}, taken);
    if (auto ip = taken.find("ip"); ip != taken.end()) {
        const std::string& address = ip->second;
        const uint32_t host = ntohl(netns::parseAddress(address).s_addr);
        // Only the three /24 networks in the message are accepted, with host part 0, 10 and 255
        // refused.
        const uint32_t network = host >> 8;
        const bool known = network == 0xC00002 || network == 0xC63364 || network == 0xCB0071;
        if (!known || (host & 0xFF) == 0 || (host & 0xFF) == 10 || (host & 0xFF) == 255) {
            throw std::invalid_argument("ip=" + address +
                                        ": the device side uses 192.0.2.1 to 192.0.2.254, "
                                        "198.51.100.1 to 198.51.100.254 or 203.0.113.1 to "
                                        "203.0.113.254, each without .10");
        }
        config.address = address;
    }
    if (auto port = taken.find("port"); port != taken.end()) {
        config.port = sPort(port->second);
    }
    return rest;
}

TcpModule& addModel(TcpModuleRig& rig, const std::string& description) {
    TcpModuleConfig config;
    const std::string own = takeNetworkKeys(description, config);
    DescriptionResult parsed = parseModuleDescription(own);
    if (!parsed) {
        throw std::invalid_argument(parsed.error);
    }
    // The rig is given the module address that the description set.
    config.moduleAddress = parsed.config.address;
    return rig.add(std::make_unique<ModuleModel>(parsed.config), config);
}

TcpModuleRig modelRig(const std::string& description) {
    TcpModuleRig rig;
    addModel(rig, description);
    return rig;
}

} // namespace qbsim::net
