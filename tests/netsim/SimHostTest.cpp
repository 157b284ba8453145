// kestrane-sim: its command line, its session with modules of a test's own
// making, and the program itself (exit codes, namespace, clean-up).
#include "HostClient.h"
#include "Janitor.h"
#include "Observe.h"
#include "RunProgram.h"
#include "ScriptedPeer.h"
#include "SimHost.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using qbsim::host::Kind;
using qbsim::host::Options;

namespace {

// A test's own module descriptions: "serial=HEX [model=N] [address=N]".
qbsim::host::MadePeer sScriptedPeer(const std::string& description) {
    // Description words are split on whitespace and then at the first '='; a word without '=' gets
    // an empty value, which std::stoul rejects with std::invalid_argument for the three known
    // keys.
    std::istringstream words(description);
    std::string word;
    uint32_t serial = 0;
    uint16_t model = 0;
    qbsim::host::MadePeer made;
    while (words >> word) {
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == word.npos ? "" : word.substr(equals + 1);
        // serial is read as hexadecimal like the model's descriptions, model and address as
        // decimal; a missing serial stays 0.
        if (key == "serial") {
            serial = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        } else if (key == "model") {
            model = static_cast<uint16_t>(std::stoul(value));
        } else if (key == "address") {
            made.moduleAddress = static_cast<uint8_t>(std::stoul(value));
        } else {
            // The session prefixes this message with the option and description, as the refusal
            // test shows with "--tcp \"serial=1 colour=blue\": unknown key colour".
            throw std::invalid_argument("unknown key " + key);
        }
    }
    // The scripted peer gets only serial and model; the address goes in MadePeer beside it.
    made.peer = std::make_unique<netsim::ScriptedPeer>(serial, model);
    return made;
}

std::string sRead(const std::string& path) {
    // A file that does not exist yet reads as an empty string, which the polling loops below rely
    // on while they wait for the program to write.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on newlines; a trailing newline adds no empty last line, so line counts equal the number
// of written lines.
std::vector<std::string> sLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Always eight upper-case hex digits with leading zeros, the form used in the report lines, such
// as "tcp 00000011".
std::string sSerialText(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// lstat is used so a dangling symbolic link still counts as present; polls every 20 ms and returns
// false once the limit has passed.
bool sGoneWithin(const std::string& path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    struct stat info {};
    while (lstat(path.c_str(), &info) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(SimHostArguments, ParsesModulesReportAndCommand) {
    // Modules take "--kind value" or "--kind=value"; everything after "--" is the command, even a
    // word like "--tcp".
    const Options options = qbsim::host::parseArguments(
        {"--tcp", "serial=1 model=14", "--usb=serial=2", "--node", "serial=3", "--serial",
         "serial=4", "--tcp", "serial=5", "--report", "/tmp/r", "--", "prog", "--tcp", "x"});
    // Modules keep the order given, so the second --tcp comes last.
    ASSERT_EQ(options.modules.size(), 5u);
    const std::pair<Kind, std::string> expected[] = {{Kind::Tcp, "serial=1 model=14"},
                                                     {Kind::Usb, "serial=2"},
                                                     {Kind::Node, "serial=3"},
                                                     {Kind::Serial, "serial=4"},
                                                     {Kind::Tcp, "serial=5"}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(options.modules[i].kind, expected[i].first);
        EXPECT_EQ(options.modules[i].description, expected[i].second);
    }
    EXPECT_EQ(options.reportPath, "/tmp/r");
    EXPECT_EQ(options.command, (std::vector<std::string>{"prog", "--tcp", "x"}));
    EXPECT_FALSE(options.help);
    EXPECT_TRUE(qbsim::host::parseArguments({"-h"}).help);
    // No arguments is valid and gives an empty command, which serves without running anything.
    EXPECT_TRUE(qbsim::host::parseArguments({}).command.empty());

    // An option without its value, "--" with no program, an unknown option, a bare word, and
    // --report with no path or an empty one each throw.
    const std::vector<std::vector<std::string>> wrong = {
        {"--tcp"}, {"--"}, {"--bogus"}, {"tcp", "serial=1"}, {"--report"}, {"--report="},
    };
    for (const auto& args : wrong) {
        EXPECT_THROW(qbsim::host::parseArguments(args), std::invalid_argument) << args[0];
    }
}

TEST(SimHostArguments, NetworkKeysLeaveTheModulesDescription) {
    struct Case {
        std::string description;
        std::string rest;
        std::string address;
        uint16_t port;
    } cases[] = {
        {"serial=1 model=14", "serial=1 model=14", "", 9000},
        {"ip=192.0.2.33 serial=1 port=9100", "serial=1", "192.0.2.33", 9100},
        {"  serial=1   port=1  model=2 ", "serial=1 model=2", "", 1},
        // The further networks, each a host-side interface of its own.
        {"serial=1 ip=198.51.100.20", "serial=1", "198.51.100.20", 9000},
        {"serial=1 ip=203.0.113.254", "serial=1", "203.0.113.254", 9000},
        // Words inside brackets belong to a nested module.
        {"serial=1 downstream=[serial=2 port=5 ip=192.0.2.99] ip=192.0.2.40",
         "serial=1 downstream=[serial=2 port=5 ip=192.0.2.99]", "192.0.2.40", 9000},
    };
    // takeNetworkKeys moves ip= and port= into the config and returns the other words joined by
    // single spaces; without them the address stays empty and the port is 9000.
    for (const auto& c : cases) {
        qbsim::net::TcpModuleConfig config;
        EXPECT_EQ(qbsim::net::takeNetworkKeys(c.description, config), c.rest) << c.description;
        EXPECT_EQ(config.address, c.address) << c.description;
        EXPECT_EQ(config.port, c.port) << c.description;
    }
    for (const char* wrong : {"port=0", "port=65536", "port=x", "port=", "port=-1", "ip=192.0.2.10",
                              "ip=10.0.0.1", "ip=192.0.2.0", "ip=192.0.2.255", "ip=192.0.2",
                              "ip=", "ip=198.51.100.10", "ip=203.0.113.0", "ip=198.51.101.20"}) {
        qbsim::net::TcpModuleConfig config;
        EXPECT_THROW(qbsim::net::takeNetworkKeys(wrong, config), std::invalid_argument) << wrong;
    }
}

class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Network namespaces need root, so without them every test of this fixture is skipped, not
        // failed.
        if (!qbsim::netns::available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }
    // A fresh temporary directory for each test, for output files.
    qbtest::TempDir dir_;
};

TEST_F(SimHostTest, SessionPutsTcpModulesOnTheNetworkAndRunsTheCommandBeside) {
    qbsim::host::Session session({{Kind::Tcp, "serial=2181F0EE model=14 address=6"},
                                  {Kind::Tcp, "ip=192.0.2.30 port=9100 serial=12345678 model=19"}},
                                 sScriptedPeer);
    const auto& report = session.report();
    // One line for the host namespace, then one line for each module in the order given.
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0], "host 192.0.2.10 " + session.hostNamespace().path());
    EXPECT_EQ(report[1], "tcp 2181F0EE 192.0.2.20 9000");
    EXPECT_EQ(report[2], "tcp 12345678 192.0.2.30 9100");

    // The command runs on the host side and finds both modules.
    const std::string out = dir_.path() + "/replies";
    // startCommand runs the command inside the host namespace, the same side a user's program
    // would be on.
    auto command = qbsim::host::startCommand(
        session, {"sh", "-c", std::string(NETSIM_CLIENT) + " discover 3000 2 | sort > " + out});
    ASSERT_EQ(qbsim::netns::exitCode(command.wait(20s)), 0);
    EXPECT_EQ(
        sLines(sRead(out)),
        (std::vector<std::string>{"192.0.2.20 00 06 28 23 EE F0 81 21 00 00 00 00 0E 00 00 00",
                                  "192.0.2.30 00 02 8C 23 78 56 34 12 00 00 00 00 13 00 00 00"}));
}

TEST_F(SimHostTest, SessionRefusesWhatItCannotStart) {
    struct Case {
        std::vector<qbsim::host::ModuleRequest> modules;
        std::string message;
    } cases[] = {
        {{{Kind::Tcp, "serial=1 colour=blue"}},
         "--tcp \"serial=1 colour=blue\": unknown key colour"},
        {{{Kind::Tcp, "ip=10.1.1.1 serial=1"}}, "ip=10.1.1.1"},
        {{{Kind::Tcp, "serial=1"}, {Kind::Tcp, "ip=192.0.2.20 serial=2"}}, "port 9000"},
        {{{Kind::Tcp, "serial=1 port=9 port=10"}}, "port= given twice"},
        {{{Kind::Serial, "serial=1 rate=fast"}}, "--serial \"serial=1 rate=fast\": rate=fast"},
        {{{Kind::Serial, "serial=1 ip=192.0.2.30"}}, "unknown key ip"},
        {{{Kind::Node, "serial=1 port=9100"}}, "--node \"serial=1 port=9100\": unknown key port"},
    };
    for (const auto& c : cases) {
        try {
            qbsim::host::Session session(c.modules, sScriptedPeer);
            ADD_FAILURE() << "started: " << c.message;
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST_F(SimHostTest, ProgramPassesTheCommandsStatusThrough) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string inErr;
    } cases[] = {
        {{"--", "sh", "-c", "exit 7"}, 7, ""},
        {{"--", "sh", "-c", "kill -USR1 $$"}, 128 + SIGUSR1, ""},
        {{"--", "qbsim-no-such-program"}, 127, "cannot start qbsim-no-such-program"},
        {{"--", "/dev/null"}, 126, "cannot start /dev/null"},
        {{"--bogus"}, 125, "unknown argument: --bogus"},
        {{"--tcp", "serial=1", "--report", "/nonexistent/dir/r"}, 125, ""},
    };
    for (const auto& c : cases) {
        // The real kestrane-sim binary runs each case as a separate process.
        std::vector<std::string> argv = {KESTRANE_SIM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = qbtest::RunProgram(argv);
        EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.err;
        EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
    }
    const auto help = qbtest::RunProgram({KESTRANE_SIM, "--help"});
    EXPECT_EQ(help.status, 0);
    // --help prints the same text as usage() on standard output and exits 0.
    EXPECT_EQ(help.out, qbsim::host::usage());
}

TEST_F(SimHostTest, ProgramPutsModelModulesOnTheNetwork) {
    const std::string client = NETSIM_CLIENT;
    // Model modules this time, not scripted peers; the second module asks for its own ip and port.
    const auto result =
        qbtest::RunProgram({KESTRANE_SIM, "--tcp", "serial=2181F0EE model=14 address=6", "--tcp",
                            "serial=11 model=13 ip=192.0.2.40 port=9100", "--", "sh", "-c",
                            client + " discover 3000 2 | sort; " + client +
                                " exchange 192.0.2.20 9000 '06 03 03 49 20' 9"});
    ASSERT_EQ(result.status, 0) << result.err;
    // What was started goes to standard error, apart from the command's output.
    const auto report = sLines(result.err);
    ASSERT_EQ(report.size(), 3u) << result.err;
    // report[0] is the host line, whose namespace path changes from run to run, so it is not
    // compared.
    EXPECT_EQ(report[1], "tcp 2181F0EE 192.0.2.20 9000");
    EXPECT_EQ(report[2], "tcp 00000011 192.0.2.40 9100");
    const auto lines = sLines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], "192.0.2.20 00 06 28 23 EE F0 81 21 00 00 00 00 0E 00 00 00");
    EXPECT_EQ(lines[1], "192.0.2.40 00 02 8C 23 11 00 00 00 00 00 00 00 0D 00 00 00");
    // The exchange with the first module gets its serial back in the reply.
    EXPECT_EQ(lines[2], "06 07 03 09 00 21 81 F0 EE");

    const auto wrong =
        qbtest::RunProgram({KESTRANE_SIM, "--tcp", "serial=1 colour=red", "--", "true"});
    // A bad description stops kestrane-sim before it runs the command, so nothing reaches standard
    // output.
    EXPECT_EQ(wrong.status, 125);
    EXPECT_EQ(wrong.err, "kestrane-sim: --tcp \"serial=1 colour=red\": unknown key 'colour'\n");
    EXPECT_EQ(wrong.out, "");
}

// A TCP/IP module reset over its link by the command comes back on the same
// port: the command's process (a copy of kestrane-sim at first) holds none
// of the module's sockets, so the module can listen again.
TEST_F(SimHostTest, ProgramLetsATcpModuleComeBackAfterAReset) {
    const std::string client = NETSIM_CLIENT;
    // The first exchange sends the reset; the loop then asks for the serial up to 200 times, 50 ms
    // apart, since connections are refused while the module restarts.
    const std::string script =
        client + " exchange 192.0.2.20 9000 '06 03 03 8B 20' 3 >/dev/null || exit 2\n" +
        // Until it answers again: refused while it restarts.
        "i=0\n"
        "while [ $i -lt 200 ]; do\n"
        "  out=$(" +
        client +
        " exchange 192.0.2.20 9000 '06 03 03 49 20' 9 300 2>/dev/null)\n"
        "  if [ \"$out\" = '06 07 03 09 00 21 81 F0 EE' ]; then echo \"$out\"; exit 0; fi\n"
        "  i=$((i + 1)); sleep 0.05\n"
        "done\n"
        "exit 1\n";
    qbtest::ProgramOptions options;
    // The default timeout can be too short for up to 200 tries of this loop.
    options.timeout = 120s;
    const auto result = qbtest::RunProgram(
        {KESTRANE_SIM, "--tcp", "serial=2181F0EE model=14 address=6", "--", "sh", "-c", script},
        options);
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 2000);
    EXPECT_EQ(sLines(result.out), std::vector<std::string>{"06 07 03 09 00 21 81 F0 EE"});
    // What was started goes to standard error; the rig tried again a few
    // times at most, quietly.
    EXPECT_EQ(sLines(result.err).at(1), "tcp 2181F0EE 192.0.2.20 9000") << result.err;
    // A bound on standard error: retries that printed one line each would soon pass 2000 bytes.
    EXPECT_LT(result.err.size(), 2000u) << result.err.substr(0, 2000);
}

// A module of each kind, each reached by a bare client from the command.
TEST_F(SimHostTest, ProgramPutsEveryKindOfModuleOnItsInterface) {
    // Serials depend on the process id, so link names such as /dev/quorbital.<serial> from runs
    // side by side differ; the low four bits stay free for the +1 to +4 below, as in pid 0x1234
    // giving 5E012340 and a node serial of 5E012341.
    const uint32_t base = 0x5E000000 | ((getpid() & 0xFFFF) << 4);
    const std::string node = sSerialText(base + 1), serial = sSerialText(base + 2),
                      tcp = sSerialText(base + 3);
    const std::string client = NETSIM_CLIENT;
    std::vector<std::string> argv = {KESTRANE_SIM,
                                     "--node",
                                     "serial=" + node + " model=14 address=6",
                                     "--serial",
                                     "serial=" + serial + " model=14 address=8 rate=115200",
                                     "--tcp",
                                     "serial=" + tcp + " model=14 address=4"};
    // The command finds the node and serial devices through the environment variables kestrane-sim
    // sets for it.
    std::string script = client + " device $KESTRANE_SIM_NODE0 '06 03 03 49 20' 9; " + client +
                         " device $KESTRANE_SIM_SERIAL0 '08 03 03 49 20' 9; " + client +
                         " exchange 192.0.2.20 9000 '04 03 03 49 20' 9";
    std::vector<std::string> expected = {
        "node " + node + " /dev/quorbital." + node,
        "serial 0 /dev/pts/",
        "tcp " + tcp + " 192.0.2.20 9000",
    };
    // hex(unhex(...)) turns the eight-digit serial into the space-separated byte form of the
    // client's output.
    std::vector<std::string> answers = {"06 07 03 09 00 " + netsim::hex(netsim::unhex(node)),
                                        "08 07 03 09 00 " + netsim::hex(netsim::unhex(serial)),
                                        "04 07 03 09 00 " + netsim::hex(netsim::unhex(tcp))};
#ifdef NETSIM_HAVE_USB
    const std::string usb = sSerialText(base + 4);
    argv.insert(argv.end(), {"--usb", "serial=" + usb + " model=3 address=10"});
    script += "; " + client + " usb " + usb + " '0A 03 03 49 20' 9";
    expected.push_back("usb " + usb);
    answers.push_back("0A 07 03 09 00 " + netsim::hex(netsim::unhex(usb)));
#endif
    argv.insert(argv.end(), {"--", "sh", "-c", script});

    const auto result = qbtest::RunProgram(argv);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto report = sLines(result.err);
    ASSERT_EQ(report.size(), 1 + expected.size()) << result.err;
    for (size_t i = 0; i < expected.size(); ++i) {
        // rfind(prefix, 0) == 0 tests that the report line starts with the expected prefix.
        EXPECT_EQ(report[1 + i].rfind(expected[i], 0), 0u) << report[1 + i];
    }
    EXPECT_EQ(sLines(result.out), answers);
    struct stat info {};
    // Once kestrane-sim has exited, the node's link in /dev is gone.
    EXPECT_NE(lstat(("/dev/quorbital." + node).c_str(), &info), 0);
}

TEST_F(SimHostTest, ProgramRunsTheCommandOnTheHostSideOnly) {
    const auto result = qbtest::RunProgram(
        {KESTRANE_SIM, "--", "sh", "-c",
         "cut -d: -f1 /proc/net/dev | tail -n +3 | sort; env; "
         // Its /proc agrees with its process ids (the sanitizers' leak check
         // relies on it).
         "read pid rest < /proc/self/stat && test \"$pid\" = $$ && test -d /proc/$$/task "
         "&& echo own-proc"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.rfind("host 192.0.2.10 /proc/", 0), 0u) << result.err;
    const auto lines = sLines(result.out);
    ASSERT_GE(lines.size(), 2u);
    // cut keeps the padding /proc/net/dev puts before the name, hence the leading spaces of "
    // lo".
    EXPECT_EQ(lines[0], "    lo");
    EXPECT_EQ(lines[1], "qbhost0");
    // The command learns the host address from KESTRANE_SIM_HOST in its environment.
    EXPECT_NE(result.out.find("\nKESTRANE_SIM_HOST=192.0.2.10\n"), std::string::npos);
    EXPECT_EQ(lines.back(), "own-proc");
}

// Without a command kestrane-sim says, on its standard error stream, that it
// serves, what, how a program reaches it and how to stop it; the way it
// prints works as written.
TEST_F(SimHostTest, ProgramServingWithoutACommandSaysSoAndHowToReachIt) {
    const std::string out = dir_.path() + "/out", err = dir_.path() + "/err";
    const std::string serial = sSerialText(0x5E300000 | (getpid() & 0xFFFF));
    // The shell redirects kestrane-sim's two output streams to files and then execs it, so sim is
    // kestrane-sim itself and a signal to it reaches it directly.
    qbsim::netns::Process sim = qbsim::netns::Process::spawn(
        nullptr, {"sh", "-c", "exec \"$0\" --tcp \"serial=$1 model=14 address=6\" >\"$2\" 2>\"$3\"",
                  KESTRANE_SIM, serial, out, err});
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Waits up to 60 s for the five lines of its message on standard error.
    while (std::chrono::steady_clock::now() < end && (lines = sLines(sRead(err))).size() < 5) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(lines.size(), 5u) << sRead(err);
    EXPECT_EQ(lines[0].rfind("host 192.0.2.10 /proc/", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "tcp " + serial + " 192.0.2.20 9000");
    EXPECT_EQ(lines[2], "kestrane-sim: serving 1 module (the lines above say where); stop with "
                        "Ctrl-C or SIGTERM");
    const std::string suffix = " PROGRAM [ARG...]";
    ASSERT_GT(lines[4].size(), suffix.size());
    ASSERT_EQ(lines[4].substr(lines[4].size() - suffix.size()), suffix) << lines[4];
    // The last line ends in " PROGRAM [ARG...]"; what comes before is a command prefix, run as
    // written below to reach the module from another program.
    const std::string start = lines[4].substr(0, lines[4].size() - suffix.size());
    const auto reached = qbtest::RunProgram(
        {"/bin/sh", "-c",
         start + " " + NETSIM_CLIENT + " exchange 192.0.2.20 9000 '06 03 03 49 20' 9"});
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_EQ(reached.out, "06 07 03 09 00 " + netsim::hex(netsim::unhex(serial)) + "\n");

    sim.kill(SIGTERM);
    // Stopped by SIGTERM while serving, it exits 0, and standard output stays empty throughout.
    EXPECT_EQ(qbsim::netns::exitCode(sim.wait(20s)), 0);
    EXPECT_EQ(sRead(out), "");
}

// kestrane-sim ended by a signal, by the end of whoever started it, or
// killed: the command and what it started are gone, and so are the
// namespaces.
TEST_F(SimHostTest, ProgramCleansUpWhenStopped) {
    enum class Stop { Term, Int, LauncherEnds, Kill };
    for (Stop stop : {Stop::Term, Stop::Int, Stop::LauncherEnds, Stop::Kill}) {
        SCOPED_TRACE(static_cast<int>(stop));
        const std::string report = dir_.path() + "/report";
        // An old report or sandbox file from the loop's previous round would be read as if fresh,
        // so both are removed first.
        std::remove(report.c_str());
        const std::string sandboxFile = dir_.path() + "/sandbox";
        std::remove(sandboxFile.c_str());
        const std::string node = sSerialText(0x5E100000 | (getpid() & 0xFFFF));
        std::vector<std::string> argv = {KESTRANE_SIM, "--report", report, "--node",
                                         "serial=" + node};
#ifdef NETSIM_HAVE_USB
        argv.insert(argv.end(), {"--usb", "serial=5E200001"});
#endif
        argv.insert(argv.end(),
                    {"--", "sh", "-c",
                     "echo \"$UMOCKDEV_DIR\" > " + sandboxFile + "; sleep 100 & exec sleep 100"});
        const std::string link = "/dev/quorbital." + node;
        qbsim::netns::Process sim;
        std::promise<void> launched, endLauncher;
        std::thread launcher;
        bool launcherEnded = false;
        // The flag keeps set_value from being called twice, which a promise refuses by throwing.
        auto endTheLauncher = [&] {
            if (launcher.joinable()) {
                if (!launcherEnded) {
                    launcherEnded = true;
                    endLauncher.set_value();
                }
                launcher.join();
            }
        };
        // The guard joins the launcher thread on every way out, including an ASSERT returning
        // early; destroying a thread that is still joinable would terminate the program.
        struct Guard {
            std::function<void()> fn;
            ~Guard() { fn(); }
        } guard{endTheLauncher};
        // For LauncherEnds kestrane-sim is started from a thread that stays alive until
        // endTheLauncher lets it end.
        if (stop == Stop::LauncherEnds) {
            // Started from a thread that ends once everything runs.
            launcher = std::thread([&] {
                sim = qbsim::netns::Process::spawn(nullptr, argv);
                launched.set_value();
                endLauncher.get_future().wait();
            });
            launched.get_future().wait();
        } else {
            sim = qbsim::netns::Process::spawn(nullptr, argv);
        }

        // Wait for the command and its child to run on the host side.
        qbsim::netns::Namespace host;
        std::vector<pid_t> inside;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const auto lines = sLines(sRead(report));
            if (!lines.empty() && !host.valid()) {
                // The last word of the report's first line is the host namespace path; it is
                // opened once and kept.
                host = qbsim::netns::Namespace::open(lines[0].substr(lines[0].rfind(' ') + 1));
            }
            // The host namespace has its three processes once the command has started both sleeps.
            if (host.valid() && (inside = netsim::processesIn(host.inode())).size() == 3) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(host.valid());
        ASSERT_EQ(inside.size(), 3u); // the command's first process and two sleeps

        if (stop == Stop::Term) {
            sim.kill(SIGTERM);
        } else if (stop == Stop::Int) {
            sim.kill(SIGINT);
        } else if (stop == Stop::Kill) {
            sim.kill(SIGKILL);
        } else {
            // Ending the launcher thread is the only stop in this case; no signal is sent.
            endTheLauncher();
        }
        const int status = sim.wait(20s);
        ASSERT_NE(status, -1);
        // The command dies of the forwarded signal (SIGTERM when the launcher
        // ends); a killed kestrane-sim forwards nothing.
        const int sig = stop == Stop::Int ? SIGINT : stop == Stop::Kill ? SIGKILL : SIGTERM;
        // Whatever the stop, the exit status is that of the command's death by the signal.
        EXPECT_EQ(qbsim::netns::exitCode(status), 128 + sig);
        for (pid_t pid : inside) {
            EXPECT_TRUE(netsim::endsWithin(pid, 5s)) << pid;
        }
        // No process is left in the host namespace and only loopback remains in it.
        EXPECT_TRUE(netsim::processesIn(host.inode()).empty());
        EXPECT_TRUE(netsim::onlyLoopbackWithin(host, 10s));
        // The node link and the USB sandbox too (when killed, by its janitor).
        const std::string sandbox = sLines(sRead(sandboxFile)).at(0);
#ifdef NETSIM_HAVE_USB
        EXPECT_EQ(sandbox.rfind("/tmp/", 0), 0u) << sandbox;
#endif
        EXPECT_TRUE(sGoneWithin(link, 10s)) << link;
        if (!sandbox.empty()) {
            EXPECT_TRUE(sGoneWithin(sandbox, 10s)) << sandbox;
        }
    }
}

} // namespace

namespace {

// Three links: one to its registered target, one whose target is now something else, and one
// pointing at nothing.
TEST(Janitor, RemovesWhatAKilledOwnerLeftAndNothingElse) {
    char dirTemplate[] = "/tmp/qbsim-janitor-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    std::ofstream(dir + "/sub/file") << "x";
    const std::string link = dir + "-link";
    const std::string moved = dir + "-moved";
    ASSERT_EQ(symlink("/dev/pts/999", link.c_str()), 0);
    const std::string dangling = dir + "-dangling";
    ASSERT_EQ(symlink("/dev/null", moved.c_str()), 0);
    ASSERT_EQ(symlink("/dev/pts/no-such-pty", dangling.c_str()), 0);

    {
        // An owner that cleans up itself: the janitor leaves everything.
        qbsim::host::Janitor janitor;
        janitor.removeTree(dir);
        janitor.removeLink(link, "/dev/pts/999");
    }
    struct stat info {};
    EXPECT_EQ(lstat(dir.c_str(), &info), 0);
    EXPECT_EQ(lstat(link.c_str(), &info), 0);

    {
        // A killed owner: the janitor removes what it was told, links that
        // point nowhere by now included, but not a link that points to
        // something else that is there (someone else's).
        qbsim::host::Janitor janitor;
        janitor.removeTree(dir);
        janitor.removeLink(link, "/dev/pts/999");
        janitor.removeLink(moved, "/dev/pts/997");
        janitor.removeLink(dangling, "/dev/pts/996");
        // abandon() stands for the owner dying, so the janitor removes what it was told of when
        // destroyed.
        janitor.abandon();
    }
    EXPECT_NE(lstat(dir.c_str(), &info), 0);
    EXPECT_NE(lstat(link.c_str(), &info), 0);
    EXPECT_NE(lstat(dangling.c_str(), &info), 0);
    // moved points to /dev/null, not to the target it was registered with, so it is left; the test
    // removes it itself.
    EXPECT_EQ(lstat(moved.c_str(), &info), 0);
    unlink(moved.c_str());

    qbsim::host::Janitor janitor;
    // removeTree refuses each of these paths, so a wrong path throws instead of deleting.
    for (const char* unsafe : {"/etc", "/tmp", "/tmp/", "/tmp/a/b", "/tmp/..", "tmp/x"}) {
        EXPECT_THROW(janitor.removeTree(unsafe), std::invalid_argument) << unsafe;
    }
}

// With TMPDIR set, temporary directories (umockdev's among them) are made
// there: the janitor takes those, and still nothing deeper or elsewhere.
TEST(Janitor, TakesTheDirectoriesOfTheTemporaryDirectoryInTMPDIR) {
    char rootTemplate[] = "/tmp/qbsim-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(rootTemplate), nullptr);
    const std::string root = rootTemplate;
    const std::string tree = root + "/umockdev.test";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    // The trailing slash checks that TMPDIR is accepted with one.
    setenv("TMPDIR", (root + "/").c_str(), 1);
    {
        qbsim::host::Janitor janitor;
        EXPECT_NO_THROW(janitor.removeTree(tree));
        for (const std::string& unsafe :
             {std::string("/tmp/x"), root, tree + "/deeper", root + "/..", root + "x/y"}) {
            EXPECT_THROW(janitor.removeTree(unsafe), std::invalid_argument) << unsafe;
        }
        janitor.abandon();
    }
    // TMPDIR is restored, or unset if it was unset, so later tests see the environment unchanged.
    if (before != nullptr) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    struct stat info {};
    EXPECT_NE(lstat(tree.c_str(), &info), 0);
    // Removes what is left of the test's directories; rmdir of the tree fails harmlessly once the
    // janitor has taken it.
    rmdir(tree.c_str());
    rmdir(root.c_str());
}

} // namespace
