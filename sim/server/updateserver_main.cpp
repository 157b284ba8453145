// kestrane-updateserver: serves a directory of builds as the update server.
//
//   kestrane-updateserver --port 8080 /srv/builds
//   kestrane-updater -G -d 40F5849A -u http://127.0.0.1:8080/cgi/u
#include "UpdateServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Printed for -h and after every argument error.
const char* kUsage =
    "Usage: kestrane-updateserver [--host ADDRESS] [--port N] [--fault SPEC]...\n"
    "                             [--refuse] [--log FILE] DIR\n"
    "\n"
    "Serves the builds in DIR as the update server on http://ADDRESS:PORT/cgi/u\n"
    "until SIGINT or SIGTERM, and prints that URL as the first line of its\n"
    "standard output once it listens. DIR holds one directory per device,\n"
    "named by its serial number (8 upper-case hexadecimal digits), with the\n"
    "device's BIRD files named BUILD.bird, and optionally table.txt (firmware\n"
    "texts, latest builds, list entries, tokens, chip fingerprints; see\n"
    "sim/server/README.md).\n"
    "\n"
    "  --host ADDRESS  a loopback address (default 127.0.0.1)\n"
    "  --port N        default: a free port the kernel picks\n"
    "  --fault SPEC    misbehave: [OP:]KIND[=VALUE], OP one of hi, qu, bird, builds,\n"
    "                  fix, ent_jwt (default: every question), KIND one of\n"
    "                  status500, notok, slow=MS, stall, truncate[=BYTES], notbase64\n"
    "  --refuse        hold the port without listening: connections are refused\n"
    "  --log FILE      append the target of every request received to FILE\n"
    "  -h, --help      this text\n";

// Exit status 2 for every startup failure, the same as for argument errors.
int sFail(const std::string& message) {
    std::fprintf(stderr, "kestrane-updateserver: %s\n", message.c_str());
    return 2;
}

// Accepts only dotted IPv4 text whose first octet is 127, such as 127.0.0.2. "localhost" and IPv6
// addresses fail inet_pton and are rejected.
bool sIsLoopback(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string directory;
    std::string log;
    bool refuse = false;
    std::vector<qbsim::server::Fault> faults;

    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // value consumes the next argument by advancing i, so the loop skips it. A flag given
            // last, with nothing after it, throws.
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) {
                    throw std::invalid_argument(arg + " needs a value");
                }
                return args[++i];
            };
            if (arg == "-h" || arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (arg == "--host") {
                host = value();
            } else if (arg == "--port") {
                const std::string& text = value();
                char* end = nullptr;
                // The range is 0 to 65535, and 0 keeps the kernel-picked port. An empty value
                // leaves end at the terminator and reads as 0.
                long n = strtol(text.c_str(), &end, 10);
                if (*end != '\0' || n < 0 || n > 65535) {
                    throw std::invalid_argument("--port: not a port: " + text);
                }
                port = static_cast<int>(n);
            } else if (arg == "--fault") {
                // A bad spec throws std::invalid_argument from ParseFault and ends in the same
                // usage path.
                faults.push_back(qbsim::server::ParseFault(value()));
            } else if (arg == "--refuse") {
                refuse = true;
            } else if (arg == "--log") {
                log = value();
            } else if (!arg.empty() && arg[0] == '-') {
                throw std::invalid_argument("unknown option " + arg);
            } else if (directory.empty()) {
                directory = arg;
            } else {
                throw std::invalid_argument("more than one directory given");
            }
        }
        if (directory.empty()) {
            throw std::invalid_argument("no directory given");
        }
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "kestrane-updateserver: %s\n%s", error.what(), kUsage);
        return 2;
    }
    // Checked after parsing, so a bad host is reported without the usage text.
    if (!sIsLoopback(host)) {
        return sFail("only a loopback address may be served: " + host);
    }
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return sFail("not a directory: " + directory);
    }

    // The signals are taken on this thread; the server's threads inherit
    // the mask.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    // Blocked before Start creates any thread, so only the sigwait below takes SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // Ignoring SIGPIPE keeps a client that hangs up in the middle of a body from ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    qbsim::server::UpdateServer server(directory);
    // Faults for the same op replace one another, so the last --fault given for an op wins.
    for (const auto& fault : faults) {
        server.SetFault(fault);
    }
    if (!log.empty()) {
        server.SetRequestLog(log);
    }
    // Set before Start, so that listen takes the hold-only path from the first bind.
    server.SetRefusing(refuse);
    try {
        server.Start(host, port);
    } catch (const std::exception& error) {
        return sFail(error.what());
    }
    // The URL carries the actual port, so a caller that gave no --port can read the port from this
    // first line.
    std::printf("%s\n", server.Url().c_str());
    std::fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives, then stops the server before exiting.
    sigwait(&handled, &sig);
    server.Stop();
    return 0;
}
