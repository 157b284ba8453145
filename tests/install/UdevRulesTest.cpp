// The udev rules as installed: every line parses as udev's KEY=="value"
// pairs with keys udev knows, and the rules, applied as udev applies them,
// give the seat and the group access to the devices the emulated bus
// carries (a module's USB device, the i.MX boot ROM's USB device and hidraw
// node) and to nothing else there.
#include "ImxHidRom.h"
#include "ImxRom.h"
#include "RunProgram.h"
#include "UsbTestbed.h"
#include "peer/EchoPeer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// One KEY{attribute}OP"value" pair of a rule line, taken apart by the regex in sParse; attribute
// stays empty for keys that take none.
struct Term {
    std::string key;
    std::string attribute; // inside {}
    std::string op;
    std::string value;
};
using Rule = std::vector<Term>;

// Keys allowed with == or !=; sTermMatches gives SUBSYSTEMS, KERNELS and DRIVERS no value, so an
// == on them never matches and a != always does.
const std::set<std::string> kMatchKeys = {"ACTION", "SUBSYSTEM",  "KERNEL",  "ENV",    "ATTR",
                                          "ATTRS",  "SUBSYSTEMS", "KERNELS", "DRIVERS"};
// Keys allowed with any other operator; sApply acts on MODE, GROUP, TAG and GOTO, and LABEL only
// as the target of a GOTO, while OWNER is parsed but not applied.
const std::set<std::string> kAssignKeys = {"MODE", "GROUP", "OWNER", "TAG", "GOTO", "LABEL"};

// The rules of a file; a line that does not parse fails the test.
std::vector<Rule> sParse(const std::string& text) {
    // The whole term must match: upper-case key, optional {name}, operator, then a double-quoted
    // value with no quote inside; for SUBSYSTEM=="usb" the groups are 1 SUBSYSTEM, 3 empty, 4 ==,
    // 5 usb.
    const std::regex term(
        "([A-Z]+)(\\{([A-Za-z_][A-Za-z0-9_]*)\\})?(==|!=|\\+=|-=|:=|=)\"([^\"]*)\"");
    std::vector<Rule> rules;
    std::istringstream lines(text);
    // Counts every line, blank and comment lines too, so a failure names the line as it stands in
    // the file.
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Only a '#' in the first column marks a comment; an indented one goes on to the term
        // parser.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        Rule rule;
        std::istringstream parts(line);
        // Terms are split at every comma, so a value that held a comma would be cut in two.
        for (std::string part; std::getline(parts, part, ',');) {
            // Only spaces are trimmed, not tabs.
            part.erase(0, part.find_first_not_of(' '));
            part.erase(part.find_last_not_of(' ') + 1);
            std::smatch m;
            // A bad term is reported and dropped; the rest of the line is still parsed and the
            // rule kept.
            if (!std::regex_match(part, m, term)) {
                ADD_FAILURE() << "line " << number << ": " << part;
                continue;
            }
            Term t{m[1], m[3], m[4], m[5]};
            // == and != match; =, +=, -= and := assign, each checked against its own key set.
            const bool match = t.op == "==" || t.op == "!=";
            if (match) {
                EXPECT_TRUE(kMatchKeys.count(t.key)) << "line " << number << ": " << t.key;
            } else {
                EXPECT_TRUE(kAssignKeys.count(t.key)) << "line " << number << ": " << t.key;
            }
            // An attribute in braces is required for ENV, ATTR and ATTRS and refused for every
            // other key.
            EXPECT_EQ(t.attribute.empty(), t.key != "ENV" && t.key != "ATTR" && t.key != "ATTRS")
                << "line " << number;
            rule.push_back(t);
        }
        rules.push_back(rule);
    }
    return rules;
}

// One device of the emulated sysfs: its name, properties and attributes,
// and its parents'.
struct Device {
    std::string kernel;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> attributes;
};

std::string sTrim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Reads one sysfs directory: uevent lines of KEY=value go to env, split at the first '=' (lines
// without one are dropped), and the other regular files become attributes.
Device sDevice(const fs::path& dir) {
    Device d;
    d.kernel = dir.filename().string();
    std::istringstream uevent(qbtest::ReadFile(dir / "uevent"));
    for (std::string line; std::getline(uevent, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            d.env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // SUBSYSTEM comes from the last component of the subsystem link's target, e.g. "../../bus/usb"
    // gives "usb".
    if (fs::is_symlink(dir / "subsystem")) {
        d.env["SUBSYSTEM"] = fs::read_symlink(dir / "subsystem").filename().string();
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        // is_regular_file follows links, so links are excluded explicitly; uevent is left out as
        // it already went to env.
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path().filename() != "uevent") {
            // sTrim turns a file's "1234\n" into "1234" so it compares with the rule's value.
            d.attributes[entry.path().filename().string()] = sTrim(qbtest::ReadFile(entry.path()));
        }
    }
    return d;
}

// A pattern of '|'-separated alternatives matches if any one does under fnmatch, e.g.
// "hidraw*|usb" matches "hidraw3".
bool sGlob(const std::string& pattern, const std::string& value) {
    std::istringstream alternatives(pattern);
    for (std::string one; std::getline(alternatives, one, '|');) {
        if (fnmatch(one.c_str(), value.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

// ACTION is taken as "add"; a missing SUBSYSTEM or ENV property compares as "", while a missing
// ATTR or ATTRS attribute gives no value, so == fails and != succeeds on it.
bool sTermMatches(const Term& t, const Device& d) {
    std::optional<std::string> value;
    if (t.key == "ACTION") {
        value = "add";
    } else if (t.key == "SUBSYSTEM") {
        value = d.env.count("SUBSYSTEM") ? d.env.at("SUBSYSTEM") : "";
    } else if (t.key == "KERNEL") {
        value = d.kernel;
    } else if (t.key == "ENV") {
        value = d.env.count(t.attribute) ? d.env.at(t.attribute) : "";
    } else if (t.key == "ATTR" || t.key == "ATTRS") {
        if (d.attributes.count(t.attribute)) {
            value = d.attributes.at(t.attribute);
        }
    }
    const bool same = value && sGlob(t.value, *value);
    return t.op == "==" ? same : !same;
}

// What the rules assign to the device at `dir`, whose parents lie above it
// up to `top`: "MODE GROUP TAGS", or "" when no rule applies.
std::string sApply(const std::vector<Rule>& rules, const fs::path& dir, const fs::path& top) {
    // self answers every term but ATTRS; chain, which starts with dir itself, answers the ATTRS
    // terms.
    const Device self = sDevice(dir);
    std::vector<Device> chain;
    // Walks up while the path is no shorter than top's, keeping only directories with a uevent,
    // and stops at the filesystem root.
    for (fs::path p = dir; p.string().size() >= top.string().size(); p = p.parent_path()) {
        if (fs::exists(p / "uevent")) {
            chain.push_back(sDevice(p));
        }
        if (p == p.parent_path()) {
            break;
        }
    }
    std::string mode, group, tags, skipTo;
    for (const Rule& rule : rules) {
        if (!skipTo.empty()) {
            // A skip ends only at a rule that is a lone LABEL with the GOTO's value; if none
            // follows, every later rule is skipped.
            if (rule.size() == 1 && rule[0].key == "LABEL" && rule[0].value == skipTo) {
                skipTo.clear();
            }
            continue;
        }
        bool matched = true;
        // All ATTRS terms of a rule must hold on one and the same device of the chain, not spread
        // over several.
        std::vector<const Term*> parentTerms;
        for (const Term& t : rule) {
            if (t.key == "ATTRS") {
                parentTerms.push_back(&t);
            } else if (kMatchKeys.count(t.key) && !sTermMatches(t, self)) {
                matched = false;
            }
        }
        if (matched && !parentTerms.empty()) {
            matched = std::any_of(chain.begin(), chain.end(), [&](const Device& d) {
                return std::all_of(parentTerms.begin(), parentTerms.end(),
                                   [&](const Term* t) { return sTermMatches(*t, d); });
            });
        }
        if (!matched) {
            continue;
        }
        // The operator of an assignment is not consulted: a later MODE or GROUP replaces an
        // earlier one, and each TAG is appended with a comma.
        for (const Term& t : rule) {
            if (t.key == "MODE") {
                mode = t.value;
            } else if (t.key == "GROUP") {
                group = t.value;
            } else if (t.key == "TAG") {
                tags += (tags.empty() ? "" : ",") + t.value;
            } else if (t.key == "GOTO") {
                // A GOTO takes effect from the next rule; the rest of this rule's assignments are
                // still applied.
                skipTo = t.value;
            }
        }
    }
    // A rule setting only GROUP="plugdev" gives " plugdev ", and no assignment at all gives "".
    return mode.empty() && group.empty() && tags.empty() ? "" : mode + " " + group + " " + tags;
}

TEST(UdevRules, EveryLineParses) {
    const std::vector<Rule> rules = sParse(qbtest::ReadFile(QB_UDEV_RULES));
    // The count includes LABEL lines, each of which is a rule here.
    EXPECT_GE(rules.size(), 5u);
    // Named to sort before 73-seat-late.rules, where uaccess is acted on.
    EXPECT_LT(std::string("60-kestrane-updater.rules"), std::string("73-seat-late.rules"));
    EXPECT_EQ(fs::path(QB_UDEV_RULES).filename(), "60-kestrane-updater.rules");
}

TEST(UdevRules, GiveAccessToTheEmulatedDevicesAndNothingElse) {
    std::string why;
    // Only a testbed reported as not installed skips the test; any other reason lets it run on.
    if (!qbsim::usb::Testbed::usable(&why) && why.find("not installed") != std::string::npos) {
        GTEST_SKIP() << why;
    }
    const std::vector<Rule> rules = sParse(qbtest::ReadFile(QB_UDEV_RULES));
    // The two peers differ only in serial number, each mixing in the low 16 bits of the process
    // id.
    qbsim::EchoPeer module({0x5E400000 | (static_cast<uint32_t>(getpid()) & 0xFFFF), 0x010E});
    qbsim::EchoPeer foreign({0x5E410000 | (static_cast<uint32_t>(getpid()) & 0xFFFF), 0x010E});
    qbsim::imx::ImxHidRom rom(std::make_shared<qbsim::imx::ImxRom>());
    qbsim::usb::Testbed bus;
    qbsim::usb::ModuleOptions other;
    // A vendor id of its own, so no rule should give this device access.
    other.vendorId = 0x1234;
    bus.addModule(module);
    bus.addModule(foreign, other);
    bus.addHidDevice(rom);

    // Every device with a node in the sandbox, by its node (as sysfs names
    // it, below /dev).
    const fs::path sys = fs::path(bus.rootDir()) / "sys";
    std::map<std::string, std::string> granted;
    for (const auto& entry : fs::recursive_directory_iterator(sys / "devices")) {
        if (entry.is_directory() && !entry.is_symlink() && fs::exists(entry.path() / "uevent")) {
            const Device d = sDevice(entry.path());
            if (d.env.count("DEVNAME")) {
                // Keyed by DEVNAME: a second device with the same node name would replace the
                // first.
                granted[d.env.at("DEVNAME")] = sApply(rules, entry.path(), sys);
            }
        }
    }
    const std::string access = "0660 plugdev uaccess";
    int usb = 0, hidraw = 0, none = 0;
    for (const auto& [node, what] : granted) {
        SCOPED_TRACE(node);
        // rfind from position 0 is a starts-with test on the node name.
        if (node.rfind("hidraw", 0) == 0) {
            EXPECT_EQ(what, access);
            ++hidraw;
        } else if (what.empty()) {
            ++none; // the foreign device
        } else {
            EXPECT_EQ(what, access);
            ++usb;
        }
    }
    EXPECT_EQ(usb, 2);    // the module and the ROM's USB device
    EXPECT_EQ(hidraw, 1); // the ROM's hidraw node
    EXPECT_EQ(none, 1);   // the device of another vendor
}

} // namespace
