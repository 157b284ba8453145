// kestrane-sim's parts: its command line, and the session that puts
// simulated modules on their interfaces and prepares what a program run
// against them needs.
#ifndef QBSIM_HOST_SIM_HOST_H
#define QBSIM_HOST_SIM_HOST_H

#include "BytePeer.h"
#include "Janitor.h"
#include "Netns.h"
#include "ModelModules.h"
#include "TcpModuleRig.h"
#include "UpdateServer.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbsim::lpc {
class LpcRom;
}
namespace qbsim::imx {
class ImxRom;
class ImxLoaderPeer;
} // namespace qbsim::imx

namespace qbsim::host {

// The boot ROMs: an LPC17xx in ISP mode and an i.MX RT1050 in serial
// download mode on a pty (LpcRom, ImxRom), and the i.MX ROM's USB HID device
// (ImxHid).
enum class Kind { Tcp, Usb, Node, Serial, LpcRom, ImxRom, ImxHid };

const char* kindName(Kind kind);

struct ModuleRequest {
    Kind kind;
    std::string description;
};

// The simulated update server beside the modules (--server DIR).
struct ServerRequest {
    std::string directory;
    int port = 8080; // on the loopback of the command's network namespace
    std::vector<server::Fault> faults;
    bool refuse = false; // hold the port without listening
    std::string logPath; // empty: no request log
};

// In the command's words, replaced by the update server's URL.
inline constexpr const char* kServerUrlPlaceholder = "@SERVER_URL@";

struct Options {
    std::vector<ModuleRequest> modules;
    std::optional<ServerRequest> server;
    std::vector<std::string> command; // empty: serve until SIGINT or SIGTERM
    std::string reportPath;           // empty: standard error
    bool help = false;
};

// Throws std::invalid_argument with a message for the user.
Options parseArguments(const std::vector<std::string>& args);

const char* usage();

// A module made from its description.
struct MadePeer {
    std::unique_ptr<BytePeer> peer;
    uint8_t moduleAddress = 2; // its link address, announced by network discovery
    // Told the interface before the peer goes on it; may be empty.
    std::function<void(Kind)> placed;
    // Writes what the module holds in its memories into files under the
    // directory (dump=DIR); may be empty. Called while the peer lives.
    std::function<void(const std::string& directory)> dumpMemory;
};

// Makes a module from a description; throws std::invalid_argument with a
// message for the user when the description is wrong.
using PeerFactory = std::function<MadePeer(const std::string& description)>;

// The module model's own description parser; each peer is a LockedPeer
// around a ModuleModel, so that its maker may look at the model while the
// session runs. On TCP/IP a model keeps its
// link through LOAD unless its description says load=restart; its memories
// go out as DIR/loader-ADDRESS.bin and DIR/firmware-ADDRESS.bin, one file
// per run of written bytes (ADDRESS in eight hexadecimal digits), those of
// the modules behind a router in DIR/SERIAL/.
PeerFactory modelPeerFactory();

// Everything started for one run. The constructor starts all modules or
// throws (std::exception with a message for the user) with nothing left
// running; the destructor stops and removes all of it.
//
// The network namespaces are always made, also without TCP/IP modules: the
// program under test runs on the host side and never sees the machine's own
// network.
class Session {
public:
    // With a janitor, what the session makes in the file system is also
    // removed when the process is killed.
    Session(const std::vector<ModuleRequest>& modules, const PeerFactory& factory,
            Janitor* janitor = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the update server on the loopback of the host-side namespace
    // (where the command runs); throws with a message for the user. Adds
    // the "server" report line and KESTRANE_SIM_SERVER_URL.
    void startServer(const ServerRequest& request);
    const server::UpdateServer* updateServer() const { return server_.get(); }
    // For a test that changes the server's faults while the session runs.
    server::UpdateServer* updateServer() { return server_.get(); }

    // One line per thing started, for scripts:
    //   host <address> <namespace path>
    //   tcp <SERIAL> <address> <port>
    //   usb <SERIAL>, node <SERIAL> <path>, serial <index> <path>
    //   lpc-rom <index> <path>, imx-rom <index> <path>, imx-hid <index>
    //   server <URL>
    const std::vector<std::string>& report() const { return report_; }

    // Variables ("NAME=value") the program under test needs on top of the
    // environment: KESTRANE_SIM_HOST, KESTRANE_SIM_NODE<n> and
    // KESTRANE_SIM_SERIAL<n> (paths, numbered from 0 in the order given),
    // KESTRANE_SIM_LPC<n> and KESTRANE_SIM_IMX<n> (the ROMs' ports),
    // KESTRANE_SIM_SERVER_URL when the update server runs, and the USB
    // emulation's preload when USB modules or ROMs run.
    std::vector<std::string> childEnvironment() const;

    const netns::Namespace& hostNamespace() const { return tcp_->host(); }

    // The boot ROMs, in the order given per kind, for a test that holds the
    // session (null past the end): the LPC chips, the i.MX ROMs (UART and
    // HID alike) and the loaders they start. All are thread-safe (the
    // loader's model through withModel).
    lpc::LpcRom* lpcRom(size_t index) const;
    imx::ImxRom* imxRom(size_t index) const;
    imx::ImxLoaderPeer* imxLoader(size_t index) const;
    net::TcpModuleRig& network() { return *tcp_; }

    // Makes every rig look at its peers now (presence, identity, output)
    // instead of at their next wake-up: after a test changed a peer from
    // outside, such as a module that was away for good and is back.
    void wake();
    // Stalls both bulk endpoints of the USB module showing this serial
    // number, until the client clears the halts; false when no module on
    // the bus shows it.
    bool stallUsb(uint32_t serialNumber);

private:
    struct Rigs; // the USB bus and the ptys, with the modules they drive

    // Tells a made peer where it goes and keeps its memory dump (dump=, in
    // the words taken out of its description).
    void place(MadePeer& made, Kind kind, const std::map<std::string, std::string>& taken);
    void addTcp(const std::string& description, const PeerFactory& factory);
    void addUsb(const std::string& description, const PeerFactory& factory);
    void addNode(const std::string& description, const PeerFactory& factory);
    void addSerial(const std::string& description, const PeerFactory& factory);
    void addLpcRom(const std::string& description);
    void addImxRom(const std::string& description, bool hid);
    // The USB bus, made on first use; throws where there is no emulation.
    void useUsb();
    // A link at `path` to a ROM's pty (port=PATH), removed at the end.
    void linkPort(const std::string& path, const std::string& target);

    Janitor* janitor_;
    std::unique_ptr<net::TcpModuleRig> tcp_;
    std::unique_ptr<Rigs> rigs_;
    std::unique_ptr<server::UpdateServer> server_;
    std::vector<std::string> report_;
    std::vector<std::string> environment_;
    // Memory dumps at the end: what writes, and the directory.
    std::vector<std::pair<std::function<void(const std::string&)>, std::string>> dumps_;
    std::vector<std::pair<std::string, std::string>> links_; // path, target
};

// Runs `command` on the host side of the session with its environment, in
// a PID namespace of its own, and returns the process (see netns::Process:
// it is killed with the calling thread, and whatever the command started
// ends with it). With the update server running, @SERVER_URL@ in the
// command's words is replaced by the server's URL.
netns::Process startCommand(const Session& session, const std::vector<std::string>& command);

// What kestrane-sim says on its standard error stream when it serves
// without a command: that it serves, what, how a program reaches it, and
// how to stop it.
std::vector<std::string> servingNotice(const Session& session, const Options& options);

} // namespace qbsim::host

#endif
