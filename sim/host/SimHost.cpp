/*
 * Turns kestrane-sim's arguments into Options, then builds a Session that puts each requested
 * module or boot ROM on its interface: the TCP/IP rig and its host network namespace, one shared
 * emulated USB bus, pty node and serial rigs, and ROM ports. Each add step records a report line
 * and environment variables for the command, and registers links and directories with the Janitor
 * when one is given. startServer binds the update server inside the host namespace, and
 * startCommand fills in the server URL and spawns the command there. The destructor stops the
 * server, writes the requested dumps, stops the ROM ports before the LPC flash dumps, then frees
 * the rigs, removes the port links and drops the network last.
 */
#include "SimHost.h"

#include "ImxLoaderPeer.h"
#include "LpcRom.h"
#include "PtyRig.h"
#ifdef QBSIM_HAVE_USB
#include "ImxHidRom.h"
#include "UsbTestbed.h"
#endif

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qbsim::host {

namespace {

// Eight upper-case hex digits with leading zeros, the form the report lines use for serial
// numbers.
std::string sSerial(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

} // namespace

// The names are the option names without "--", which the Session constructor puts back in front of
// an error; "?" only for a value outside the enum.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Tcp:
        return "tcp";
    case Kind::Usb:
        return "usb";
    case Kind::Node:
        return "node";
    case Kind::Serial:
        return "serial";
    case Kind::LpcRom:
        return "lpc-rom";
    case Kind::ImxRom:
        return "imx-rom";
    case Kind::ImxHid:
        return "imx-hid";
    }
    return "?";
}

const char* usage() {
    return "Usage: kestrane-sim [MODULE...] [--report FILE] [-- COMMAND [ARG...]]\n"
           "\n"
           "Puts simulated modules on their interfaces and runs COMMAND against them;\n"
           "without COMMAND it serves them until SIGINT or SIGTERM.\n"
           "\n"
           "Modules (each option may be given several times):\n"
           "  --tcp DESC     a TCP/IP module, on the device side of a veth pair; DESC may\n"
           "                 also hold ip=192.0.2.N (default 192.0.2.20 onwards; also\n"
           "                 198.51.100.N or 203.0.113.N: a further interface on the\n"
           "                 host side, .10 of that network) and port=N (default 9000)\n"
           "  --usb DESC     a USB module on an emulated bus (umockdev)\n"
           "  --node DESC    a module behind the kernel driver's node /dev/quorbital.SERIAL\n"
           "  --serial DESC  a module on a serial port (a pseudo-terminal); DESC may also\n"
           "                 hold rate=N (bits per second) or rate=port (the rate the\n"
           "                 client sets) to pace the line\n"
           "DESC is a module description, e.g. \"serial=2181F0EE model=14 address=6\".\n"
           "A TCP/IP module runs its loader on the same connection after LOAD unless DESC\n"
           "says load=restart; the others restart into it off their interface. DESC may\n"
           "also hold dump=DIR: when the run ends, what the upgrade commands wrote goes\n"
           "into DIR/loader-ADDRESS.bin and DIR/firmware-ADDRESS.bin, one file per run\n"
           "of bytes (ADDRESS in 8 hex digits), a router's modules' into DIR/SERIAL/.\n"
           "\n"
           "Boot ROMs (see sim/lpc/LpcRom.h and sim/imx/ImxRom.h for DESC):\n"
           "  --lpc-rom DESC an LPC17xx boot ROM in ISP mode on a pty; DESC holds the\n"
           "                 chip (uid=W:W:W:W, part=, boot=, timing=documented, faults\n"
           "                 fail=, resend=, mute-after=) and may also hold rate=N or\n"
           "                 rate=port (pacing), port=PATH (a link to the pty) and\n"
           "                 dump=PATH (the flash written there when the run ends)\n"
           "  --imx-rom DESC an i.MX RT1050 boot ROM's UART (serial download) on a pty;\n"
           "                 DESC holds the ROM (fuse=CFG0:CFG1, hab=, error-after=,\n"
           "                 leave-after=, fail=, boot-ms=), rate=, port= as above, and the\n"
           "                 loader it starts (a module description, by default a\n"
           "                 recovery loader under serial number CDCAACCF), which comes\n"
           "                 up on the emulated USB bus after the jump\n"
           "  --imx-hid DESC the same ROM as its USB HID device 1FC9:0130 on the emulated\n"
           "                 bus; after the jump the device leaves and the loader comes\n"
           "                 up on the bus\n"
           "\n"
           "Update server:\n"
           "  --server DIR   the simulated update server, serving the builds in DIR (see\n"
           "                 kestrane-updateserver --help), on 127.0.0.1 in COMMAND's\n"
           "                 network namespace; COMMAND finds its URL in\n"
           "                 KESTRANE_SIM_SERVER_URL, and @SERVER_URL@ in COMMAND's words\n"
           "                 is replaced by it: -u @SERVER_URL@\n"
           "  --server-port N       its port (default 8080)\n"
           "  --server-fault SPEC   make it misbehave: [OP:]KIND[=VALUE], KIND one of\n"
           "                        status500, notok, slow=MS, stall, truncate[=BYTES],\n"
           "                        notbase64, refuse (may be given several times)\n"
           "  --server-log FILE     append the target of every request it receives to FILE\n"
           "\n"
           "  --report FILE  write what was started to FILE instead of standard error:\n"
           "                 host ADDRESS NETNS, tcp SERIAL ADDRESS PORT, usb SERIAL,\n"
           "                 node SERIAL PATH, serial N PATH, lpc-rom N PATH,\n"
           "                 imx-rom N PATH, imx-hid N, server URL (one line each)\n"
           "  -h, --help     this text\n"
           "\n"
           "COMMAND runs in the host-side network namespace (192.0.2.10), never in the\n"
           "machine's own network, and in a PID namespace of its own, with\n"
           "KESTRANE_SIM_HOST, KESTRANE_SIM_NODE<n>, KESTRANE_SIM_SERIAL<n>,\n"
           "KESTRANE_SIM_LPC<n>, KESTRANE_SIM_IMX<n> (n from 0 per kind in the order\n"
           "given), KESTRANE_SIM_SERVER_URL (with --server) and, for USB modules and\n"
           "ROMs, the umockdev preload in its environment. kestrane-sim exits with\n"
           "COMMAND's status (128 + signal when it\n"
           "was killed), 125 when it could not set up, 126 or 127 when COMMAND could not\n"
           "be started. Everything it made is removed when it ends, also on SIGINT and\n"
           "SIGTERM, when its parent ends, and when it is killed.\n";
}

// Options are read left to right; -h does not stop the parse, so a later bad argument still
// throws.
Options parseArguments(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Every word after -- belongs to the command, even one that looks like an option; -- with
        // nothing after it throws.
        if (arg == "--") {
            options.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (options.command.empty()) {
                throw std::invalid_argument("no command after --");
            }
            break;
        }
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // Only a word starting with "--" is split, at its first '=': "--tcp=serial=1 model=14"
        // gives name "--tcp" and value "serial=1 model=14".
        if (const size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != arg.npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        static const std::pair<const char*, Kind> kinds[] = {
            {"--tcp", Kind::Tcp},       {"--usb", Kind::Usb},        {"--node", Kind::Node},
            {"--serial", Kind::Serial}, {"--lpc-rom", Kind::LpcRom}, {"--imx-rom", Kind::ImxRom},
            {"--imx-hid", Kind::ImxHid}};
        bool known = false;
        // Without an inline value the next word is taken, whatever it looks like, and i moves past
        // it; a missing one throws.
        auto takeValue = [&] {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument(name + " needs a value");
                }
                value = args[++i];
            }
        };
        for (const auto& [option, kind] : kinds) {
            if (name == option) {
                takeValue();
                // Modules keep the order given, which fixes the per-kind numbers n in
                // KESTRANE_SIM_NODE<n> and the like.
                options.modules.push_back({kind, value});
                known = true;
            }
        }
        if (!known && name.rfind("--server", 0) == 0) {
            // The first --server-* option makes the request, so a port, fault or log given before
            // --server is kept.
            auto server = [&]() -> ServerRequest& {
                if (!options.server) {
                    options.server.emplace();
                }
                return *options.server;
            };
            if (name == "--server") {
                takeValue();
                if (value.empty()) {
                    throw std::invalid_argument("--server needs a directory");
                }
                server().directory = value;
                known = true;
            } else if (name == "--server-port") {
                takeValue();
                size_t used = 0;
                int port = -1;
                try {
                    port = std::stoi(value, &used, 10);
                } catch (const std::exception&) {
                    used = 0;
                }
                // The whole value must be a number from 1 to 65535; "80x" leaves used short of the
                // size and is rejected like "0" or "70000".
                if (used == 0 || used != value.size() || port < 1 || port > 65535) {
                    throw std::invalid_argument("--server-port " + value + ": a port 1 to 65535");
                }
                server().port = port;
                known = true;
            } else if (name == "--server-fault") {
                takeValue();
                // refuse is kept as a flag; any other value must be a fault spec, and ParseFault's
                // exception reports a bad one.
                if (value == "refuse") {
                    server().refuse = true;
                } else {
                    server().faults.push_back(server::ParseFault(value));
                }
                known = true;
            } else if (name == "--server-log") {
                takeValue();
                if (value.empty()) {
                    throw std::invalid_argument("--server-log needs a file");
                }
                server().logPath = value;
                known = true;
            }
        }
        if (!known && name == "--report") {
            takeValue();
            if (value.empty()) {
                throw std::invalid_argument("--report needs a file");
            }
            options.reportPath = value;
            known = true;
        }
        if (!known) {
            throw std::invalid_argument("unknown argument: " + arg);
        }
    }
    // A request without a directory means only --server-port, --server-fault or --server-log made
    // it.
    if (options.server && options.server->directory.empty()) {
        throw std::invalid_argument("--server-port, --server-fault and --server-log need --server");
    }
    return options;
}

// Declared in the order of their construction: the rigs go before the
// modules they drive.
struct Session::Rigs {
    // Members are destroyed in the reverse of this order, so the rigs that drive a peer or ROM,
    // declared after it, go first, and the USB bus goes before the i.MX loaders added to it.
    std::vector<std::unique_ptr<BytePeer>> peers; // for the ptys
    // The boot ROMs and what they start.
    std::vector<std::unique_ptr<lpc::LpcRom>> lpcRoms;
    // Indexed like lpcRoms; the destructor writes each non-empty path with that ROM's flash.
    std::vector<std::string> lpcDumps; // per LPC ROM, "" for none
    std::vector<std::shared_ptr<imx::ImxRom>> imxRoms;
    std::vector<std::unique_ptr<imx::ImxUartRom>> imxUarts;
    std::vector<std::unique_ptr<imx::ImxLoaderPeer>> imxLoaders;
#ifdef QBSIM_HAVE_USB
    std::vector<std::unique_ptr<imx::ImxHidRom>> imxHids;
    std::unique_ptr<usb::Testbed> usb;
    std::vector<usb::Module*> usbModules; // owned by the bus
#endif
    std::vector<std::unique_ptr<pty::NodeRig>> nodes;
    std::vector<std::unique_ptr<pty::SerialRig>> serials;
    std::vector<std::unique_ptr<pty::SerialRig>> romPorts;
    // Separate counters: imxPorts numbers KESTRANE_SIM_IMX<n> for the UART ROMs, imxDevices the
    // imx-hid report lines.
    unsigned imxPorts = 0;
    unsigned imxDevices = 0;
};

Session::Session(const std::vector<ModuleRequest>& modules, const PeerFactory& factory,
                 Janitor* janitor)
    : janitor_(janitor), rigs_(std::make_unique<Rigs>()) {
    // The TCP/IP rig is made even without TCP/IP modules, since its host namespace is where the
    // command runs and where the server binds.
    tcp_ = std::make_unique<net::TcpModuleRig>();
    report_.push_back("host " + tcp_->hostAddress() + " " + tcp_->host().path());
    environment_.push_back("KESTRANE_SIM_HOST=" + tcp_->hostAddress());

    for (const auto& request : modules) {
        try {
            switch (request.kind) {
            case Kind::Tcp:
                addTcp(request.description, factory);
                break;
            case Kind::Usb:
                addUsb(request.description, factory);
                break;
            case Kind::Node:
                addNode(request.description, factory);
                break;
            case Kind::Serial:
                addSerial(request.description, factory);
                break;
            case Kind::LpcRom:
                addLpcRom(request.description);
                break;
            case Kind::ImxRom:
                addImxRom(request.description, false);
                break;
            case Kind::ImxHid:
                addImxRom(request.description, true);
                break;
            }
        } catch (const std::exception& error) {
            // Any failure is rethrown with its option, e.g. --usb "serial=1 model=14": followed by
            // the reason, so the user sees which module failed.
            throw std::runtime_error("--" + std::string(kindName(request.kind)) + " \"" +
                                     request.description + "\": " + error.what());
        }
    }
}

Session::~Session() {
    // The server stops first, then each dump= is written while the models still exist; a failed
    // dump is reported and the rest go on.
    server_.reset();
    for (const auto& [dump, directory] : dumps_) {
        try {
            dump(directory);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "kestrane-sim: dump=%s: %s\n", directory.c_str(), error.what());
        }
    }
    // The ports stop first, so that the flash no longer changes.
    rigs_->romPorts.clear();
    for (size_t i = 0; i < rigs_->lpcRoms.size(); ++i) {
        if (!rigs_->lpcDumps[i].empty() && !rigs_->lpcRoms[i]->dumpFlash(rigs_->lpcDumps[i])) {
            std::fprintf(stderr, "kestrane-sim: cannot write %s\n", rigs_->lpcDumps[i].c_str());
        }
    }
    rigs_.reset();
    // A link is removed only if it still points to the target it was made for, so a file put there
    // since is left alone.
    for (const auto& [path, target] : links_) {
        char buf[256];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) {
            unlink(path.c_str());
        }
    }
    // The network goes last, after every rig and the server that used its namespace.
    tcp_.reset();
}

// Each accessor returns null for an index past those added.
lpc::LpcRom* Session::lpcRom(size_t index) const {
    return index < rigs_->lpcRoms.size() ? rigs_->lpcRoms[index].get() : nullptr;
}

imx::ImxRom* Session::imxRom(size_t index) const {
    return index < rigs_->imxRoms.size() ? rigs_->imxRoms[index].get() : nullptr;
}

imx::ImxLoaderPeer* Session::imxLoader(size_t index) const {
    return index < rigs_->imxLoaders.size() ? rigs_->imxLoaders[index].get() : nullptr;
}

void Session::addTcp(const std::string& description, const PeerFactory& factory) {
    net::TcpModuleConfig config;
    std::map<std::string, std::string> taken;
    // ip= and port= go into the network config and dump= into `taken`; only the rest reaches the
    // factory.
    const std::string own =
        net::takeWords(net::takeNetworkKeys(description, config), {"dump"}, taken);
    MadePeer made = factory(own);
    config.moduleAddress = made.moduleAddress;
    // place runs before add, since add takes the peer; the serial is read here for the same
    // reason.
    place(made, Kind::Tcp, taken);
    const uint32_t serial = made.peer->identity().serialNumber;
    net::TcpModule& module = tcp_->add(std::move(made.peer), config);
    // The address and port are read back from the module's config after add, so the report shows
    // them as used.
    report_.push_back("tcp " + sSerial(serial) + " " + module.config().address + " " +
                      std::to_string(module.config().port));
}

void Session::wake() {
#ifdef QBSIM_HAVE_USB
    if (rigs_->usb) {
        rigs_->usb->wake();
    }
#endif
    for (size_t i = 0; i < tcp_->size(); ++i) {
        tcp_->module(i).withPeer([](BytePeer&) {}); // looks again once done
    }
    for (auto& rig : rigs_->nodes) {
        rig->wake();
    }
    for (auto& rig : rigs_->serials) {
        rig->wake();
    }
    for (auto& rig : rigs_->romPorts) {
        rig->wake();
    }
}

// Stalls both bulk directions of the first plugged module with this serial; false when none
// matches or the build has no USB emulation.
bool Session::stallUsb(uint32_t serialNumber) {
#ifdef QBSIM_HAVE_USB
    for (usb::Module* module : rigs_->usbModules) {
        if (module->plugged() && module->identity().serialNumber == serialNumber) {
            module->stall(usb::Direction::In);
            module->stall(usb::Direction::Out);
            return true;
        }
    }
#else
    (void)serialNumber;
#endif
    return false;
}

// The one bus is made on first use by a USB module or an i.MX ROM; its root directory is given to
// the janitor and its preload added to the environment only then, so once per session.
void Session::useUsb() {
#ifdef QBSIM_HAVE_USB
    if (!rigs_->usb) {
        rigs_->usb = std::make_unique<usb::Testbed>();
        if (janitor_) {
            janitor_->removeTree(rigs_->usb->rootDir());
        }
        const auto preload = rigs_->usb->childEnvironment();
        environment_.insert(environment_.end(), preload.begin(), preload.end());
    }
#else
    throw std::runtime_error("this build has no USB emulation (umockdev was not found)");
#endif
}

void Session::addUsb(const std::string& description, const PeerFactory& factory) {
#ifdef QBSIM_HAVE_USB
    std::map<std::string, std::string> taken;
    MadePeer made = factory(net::takeWords(description, {"dump"}, taken));
    place(made, Kind::Usb, taken);
    const uint32_t serial = made.peer->identity().serialNumber;
    useUsb();
    // The bus owns the module; the kept pointer serves stallUsb.
    rigs_->usbModules.push_back(&rigs_->usb->addModule(std::move(made.peer)));
    report_.push_back("usb " + sSerial(serial));
#else
    (void)description;
    (void)factory;
    throw std::runtime_error("this build has no USB emulation (umockdev was not found)");
#endif
}

void Session::addNode(const std::string& description, const PeerFactory& factory) {
    std::map<std::string, std::string> taken;
    MadePeer made = factory(net::takeWords(description, {"dump"}, taken));
    place(made, Kind::Node, taken);
    // The Session keeps the peer in rigs_->peers and the rig gets a reference to it.
    BytePeer& peer = *made.peer;
    // Once the rig runs, only its thread may call the peer.
    const uint32_t serial = peer.identity().serialNumber;
    rigs_->peers.push_back(std::move(made.peer));
    auto rig = std::make_unique<pty::NodeRig>(peer);
    const std::string path = rig->linkPath();
    if (janitor_) {
        // The janitor removes the link if it still points to the pty or to nothing once this
        // process is gone.
        janitor_->removeLink(path, rig->slavePath());
    }
    // The number is the count of node rigs before this one, so nodes are numbered from 0 in the
    // order given.
    environment_.push_back("KESTRANE_SIM_NODE" + std::to_string(rigs_->nodes.size()) + "=" + path);
    report_.push_back("node " + sSerial(serial) + " " + path);
    rigs_->nodes.push_back(std::move(rig));
}

namespace {

// rate=N or rate=port as the pty's pacing.
pty::SerialRig::Options sPacing(const std::map<std::string, std::string>& taken) {
    // Without rate= the default options are returned; rate=port paces at the rate the client sets
    // on the port.
    pty::SerialRig::Options options;
    auto rate = taken.find("rate");
    if (rate == taken.end()) {
        return options;
    }
    if (rate->second == "port") {
        options.pacing = pty::Pacing::PortRate;
        return options;
    }
    size_t used = 0;
    unsigned long bits = 0;
    try {
        bits = std::stoul(rate->second, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoul would accept "+9600" or " 9600", the first-character test rejects them; the range is 1
    // to 10,000,000, e.g. rate=115200 gives Fixed pacing at 115200.
    if (used == 0 || used != rate->second.size() || bits == 0 || bits > 10000000 ||
        !std::isdigit(static_cast<unsigned char>(rate->second[0]))) {
        throw std::invalid_argument("rate=" + rate->second +
                                    ": a bit rate, or port for the port's own");
    }
    options.pacing = pty::Pacing::Fixed;
    options.bitsPerSecond = static_cast<unsigned>(bits);
    return options;
}

} // namespace

void Session::addSerial(const std::string& description, const PeerFactory& factory) {
    std::map<std::string, std::string> taken;
    // Only rate= is taken out here; the rest of the description goes to the factory as it is.
    const std::string own = net::takeWords(description, {"rate"}, taken);
    const pty::SerialRig::Options options = sPacing(taken);
    MadePeer made = factory(own);
    place(made, Kind::Serial, taken);
    BytePeer& peer = *made.peer;
    rigs_->peers.push_back(std::move(made.peer));
    auto rig = std::make_unique<pty::SerialRig>(peer, options);
    const std::string index = std::to_string(rigs_->serials.size());
    environment_.push_back("KESTRANE_SIM_SERIAL" + index + "=" + rig->portPath());
    report_.push_back("serial " + index + " " + rig->portPath());
    rigs_->serials.push_back(std::move(rig));
}

// The link is recorded both for the destructor and for the janitor, so it goes whether the run
// ends normally or is killed.
void Session::linkPort(const std::string& path, const std::string& target) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // A link left by a run that died (pointing nowhere) is replaced.
        if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &st) == 0) {
            throw std::runtime_error("port=" + path + ": already exists");
        }
        unlink(path.c_str());
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("port=" + path + ": cannot make the link");
    }
    links_.emplace_back(path, target);
    if (janitor_) {
        janitor_->removeLink(path, target);
    }
}

void Session::addLpcRom(const std::string& description) {
    std::map<std::string, std::string> taken;
    // rate=, port= and dump= are taken out before the rest is parsed as the chip's description.
    const std::string own = net::takeWords(description, {"rate", "port", "dump"}, taken);
    const auto options = sPacing(taken);
    lpc::RomDescription parsed = lpc::parseRomDescription(own);
    if (!parsed) {
        throw std::invalid_argument(parsed.error);
    }
    auto rom = std::make_unique<lpc::LpcRom>(parsed.config);
    auto port = std::make_unique<pty::SerialRig>(*rom, options);
    std::string path = port->portPath();
    // With port= the link's path replaces the pty's in the environment and report.
    if (auto link = taken.find("port"); link != taken.end()) {
        linkPort(link->second, path);
        path = link->second;
    }
    const std::string index = std::to_string(rigs_->lpcRoms.size());
    environment_.push_back("KESTRANE_SIM_LPC" + index + "=" + path);
    report_.push_back("lpc-rom " + index + " " + path);
    auto dump = taken.find("dump");
    rigs_->lpcDumps.push_back(dump != taken.end() ? dump->second : "");
    rigs_->lpcRoms.push_back(std::move(rom));
    rigs_->romPorts.push_back(std::move(port));
}

void Session::addImxRom(const std::string& description, bool hid) {
    std::map<std::string, std::string> taken;
    const std::string own = net::takeWords(description, {"rate", "port"}, taken);
    // Only the UART ROM has a pty to pace or link, so the HID form rejects rate= and port=.
    if (hid && !taken.empty()) {
        throw std::invalid_argument("rate= and port= are for the UART (--imx-rom)");
    }
    std::string rest;
    // The words the ROM does not take are left in `rest`, which makeLoader reads as the
    // description of the loader the ROM starts.
    auto rom = std::make_shared<imx::ImxRom>(imx::parseRomDescription(own, &rest));
    auto loader = imx::makeLoader(rom, rest);
#ifdef QBSIM_HAVE_USB
    useUsb();
    if (!hid) {
        // The jump comes over the pty: the bus looks at the loader then.
        usb::Testbed* bus = rigs_->usb.get();
        rom->setJumpListener([bus] { bus->wake(); });
    }
    // The loader is added to the USB bus for both forms; it comes up there after the ROM's jump.
    rigs_->usb->addModule(*loader);
#endif
    rigs_->imxLoaders.push_back(std::move(loader));
    rigs_->imxRoms.push_back(rom);
    // The HID form ends here with a device on the bus and no pty; without USB emulation it throws.
    if (hid) {
#ifdef QBSIM_HAVE_USB
        auto device = std::make_unique<imx::ImxHidRom>(rom);
        rigs_->usb->addHidDevice(*device);
        rigs_->imxHids.push_back(std::move(device));
        report_.push_back("imx-hid " + std::to_string(rigs_->imxDevices++));
        return;
#else
        throw std::runtime_error("this build has no USB emulation (umockdev was not found)");
#endif
    }
    auto uart = std::make_unique<imx::ImxUartRom>(rom);
    // Pacing comes from the rate= taken above; port= can give the pty a fixed path, as for the LPC
    // ROM.
    auto port = std::make_unique<pty::SerialRig>(*uart, sPacing(taken));
    std::string path = port->portPath();
    if (auto link = taken.find("port"); link != taken.end()) {
        linkPort(link->second, path);
        path = link->second;
    }
    const std::string index = std::to_string(rigs_->imxPorts++);
    environment_.push_back("KESTRANE_SIM_IMX" + index + "=" + path);
    report_.push_back("imx-rom " + index + " " + path);
    rigs_->imxUarts.push_back(std::move(uart));
    rigs_->romPorts.push_back(std::move(port));
}

void Session::place(MadePeer& made, Kind kind, const std::map<std::string, std::string>& taken) {
    // The placed callback runs first, telling the factory's peer which interface it sits on.
    if (made.placed) {
        made.placed(kind);
    }
    if (auto dump = taken.find("dump"); dump != taken.end()) {
        // dump= with a peer that gives no dumpMemory throws rather than being ignored.
        if (!made.dumpMemory) {
            throw std::invalid_argument("dump=: this module keeps no memory to write");
        }
        dumps_.emplace_back(made.dumpMemory, dump->second);
    }
}

void Session::startServer(const ServerRequest& request) {
    auto made = std::make_unique<server::UpdateServer>(request.directory);
    // Faults, refusal and the request log are set before Start, so the first request already sees
    // them.
    for (const server::Fault& fault : request.faults) {
        made->SetFault(fault);
    }
    made->SetRefusing(request.refuse);
    if (!request.logPath.empty()) {
        made->SetRequestLog(request.logPath);
    }
    // Bound inside the namespace, the server's sockets stay there: the
    // command reaches it on its own loopback, and nothing else can.
    try {
        tcp_->host().run([&] { made->Start("127.0.0.1", request.port); });
    } catch (const std::exception& error) {
        throw std::runtime_error("--server " + request.directory + ": " + error.what());
    }
    // The server is kept only after Start succeeded, so updateServer and the report name only a
    // running server.
    server_ = std::move(made);
    report_.push_back("server " + server_->Url());
    environment_.push_back("KESTRANE_SIM_SERVER_URL=" + server_->Url());
}

std::vector<std::string> Session::childEnvironment() const {
    return environment_;
}

// Each occurrence of kServerUrlPlaceholder in every word becomes the server's URL; the search
// resumes after the inserted URL, so text in the URL is never replaced again.
netns::Process startCommand(const Session& session, const std::vector<std::string>& command) {
    std::vector<std::string> words = command;
    if (const server::UpdateServer* server = session.updateServer()) {
        const std::string placeholder = kServerUrlPlaceholder;
        for (std::string& word : words) {
            for (size_t at = word.find(placeholder); at != std::string::npos;
                 at = word.find(placeholder, at)) {
                word.replace(at, placeholder.size(), server->Url());
                at += server->Url().size();
            }
        }
    }
    return netns::Process::spawn(&session.hostNamespace(), words, session.childEnvironment(), true);
}

namespace {

// A word as a POSIX shell reads it back: quoted when it holds anything but
// plain characters.
std::string sShellWord(const std::string& word) {
    // Words of only these characters stay as they are; anything else, an empty word included, is
    // put in single quotes.
    if (!word.empty() &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               "_./:=,+-@%") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

std::vector<std::string> servingNotice(const Session& session, const Options& options) {
    std::vector<std::string> lines;
    const size_t count = options.modules.size();
    // e.g. 0 modules with --server gives "only the update server", 3 modules without it "3
    // modules".
    std::string what = count == 0   ? std::string("no modules")
                       : count == 1 ? std::string("1 module")
                                    : std::to_string(count) + " modules";
    if (options.server) {
        what += count == 0 ? std::string(", only the update server") : " and the update server";
    }
    lines.push_back("kestrane-sim: serving " + what +
                    " (the lines above say where); stop with Ctrl-C or SIGTERM");
    // The environment is quoted word by word so the line can be pasted into a POSIX shell.
    std::string start = "  nsenter --net=" + session.hostNamespace().path() + " env";
    for (const std::string& variable : session.childEnvironment()) {
        start += " " + sShellWord(variable);
    }
    lines.push_back("kestrane-sim: a program reaches them when started as (as root):");
    lines.push_back(start + " PROGRAM [ARG...]");
    return lines;
}

} // namespace qbsim::host
