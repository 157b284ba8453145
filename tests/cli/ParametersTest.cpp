// The option scanner and the parameter record, without running the program.
#include "Log.h"
#include "Parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passed to _get_params as its display. Progress and spinner calls are dropped. Info and error
// texts are kept in the order they arrive, so a test can compare the exact list of errors a parse
// reported.
class RecordingDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { info.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }
    std::vector<std::string> info;
    std::vector<std::string> errors;
};

// Holds what one call of parse leaves behind. result starts at -1, so a record the parse never
// filled differs from the 0 or 1 that _get_params returns in these tests.
struct Parsed {
    int result = -1;
    Parameters params;
    std::vector<std::string> errors;
    std::vector<std::string> argv; // after the scan rearranged it
    uint32_t activated = 0;        // trace packages the parse switched on
};

// Puts a program path in front so the given words become argv[1] onward. argv points into the
// buffers of words, which stay alive until parse returns, so the order the scan leaves those
// pointers in can still be read after the call.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/kestrane-updater");
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    Parsed p;
    RecordingDisplay display;
    // Log::package_bitmask is global. Zeroing it first and restoring it afterwards makes activated
    // hold only the bits this parse switched on, and keeps one test's trace bits out of the next.
    uint32_t savedMask = Log::package_bitmask;
    Log::package_bitmask = 0;
    p.result = _get_params(display, static_cast<int>(argv.size()), argv.data(), p.params);
    p.activated = Log::package_bitmask;
    Log::package_bitmask = savedMask;
    p.errors = display.errors;
    // Copies argv in the order _get_params left it. For example, {"one", "-d", "5"} comes back as
    // {"-d", "5", "one"}.
    for (char* a : argv) {
        p.argv.emplace_back(a);
    }
    return p;
}

// Counts the entries before the OPT_END marker. The count and the texts at indexes 6 and 28 pin
// the table's order, so adding, removing or moving an option fails here.
TEST(OptionTable, HasTwentyNineEntriesAndAnEndMarker) {
    int count = 0;
    while (g_rgOptions[count].id != OPT_END) {
        ++count;
    }
    EXPECT_EQ(count, 29);
    EXPECT_STREQ(g_rgOptions[6].text, "-OVERRIDE");
    EXPECT_STREQ(g_rgOptions[28].text, "--help");
}

// Each case scans a single word (argc 2). It expects exactly one ScannedOption and then a false
// Next. A prefix picks an option when it fits one entry: "-O" gives -OVERRIDE and "--" gives
// --help, while "-" is ambiguous. A misused option is still named alongside its error, as with
// "-U=1" and with "-d" given no value.
TEST(OptionScanner, PrefixesAmbiguityAndArguments) {
    struct Case {
        std::string word;
        int error;
        const char* option;
    };
    const Case cases[] = {
        {"-OVERRIDE", SCAN_OK, "-OVERRIDE"},
        {"-OVER", SCAN_OK, "-OVERRIDE"},
        {"-O", SCAN_OK, "-OVERRIDE"},
        {"--h", SCAN_OK, "--help"},
        {"--hel", SCAN_OK, "--help"},
        {"-help", SCAN_UNRECOGNISED, nullptr}, // one hyphen never matches "--help"
        {"-OVERRIDEX", SCAN_UNRECOGNISED, nullptr},
        {"-x", SCAN_UNRECOGNISED, nullptr},
        {"-", SCAN_AMBIGUOUS, nullptr},
        {"--", SCAN_OK, "--help"},
        {"-U=1", SCAN_UNEXPECTED_ARGUMENT, "-U"},
        {"-d", SCAN_MISSING_ARGUMENT, "-d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string prog = "p";
        std::string word = c.word;
        // The nullptr after the two words ends the array. argc counts only the two words.
        char* argv[] = {prog.data(), word.data(), nullptr};
        OptionScanner scanner(2, argv, g_rgOptions);
        ScannedOption opt;
        ASSERT_TRUE(scanner.Next(opt));
        EXPECT_EQ(opt.error, c.error);
        if (c.option != nullptr) {
            EXPECT_STREQ(opt.option, c.option);
        }
        EXPECT_FALSE(scanner.Next(opt));
    }
}

// Options keep their order, with a separate value staying right after its option. Plain words go
// to the end in the order they appeared. appName is argv[0] without its directory.
TEST(OptionScanner, PlainWordsMoveBehindTheOptions) {
    Parsed p = parse({"one", "-d", "5", "two", "-U", "three", "-b=7"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.argv, (std::vector<std::string>{"/usr/bin/kestrane-updater", "-d", "5", "-U",
                                                "-b=7", "one", "two", "three"}));
    EXPECT_EQ(p.params.serialNumber, 5u);
    EXPECT_EQ(p.params.build, "7");
    EXPECT_EQ(p.params.appName, "kestrane-updater");
}

// With no words: no command bits are set, the transport is USB but not marked as given, and the
// log file Updater.log is opened with mode "a+", which appends.
TEST(Parameters, Defaults) {
    Parsed p = parse({});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Get(), 0u);
    EXPECT_EQ(p.params.transport, TRANSPORT_USB);
    EXPECT_FALSE(p.params.transportGiven);
    EXPECT_EQ(p.params.baudRate, 115200u);
    EXPECT_EQ(p.params.logMode, "a+");
    EXPECT_EQ(p.params.logFile, "Updater.log");
    EXPECT_NE(p.params.serverUrl.find("/cgi/u"), std::string::npos);
    EXPECT_NE(p.params.serverUrl.find(".example"), std::string::npos);
}

// The ten command options together give 0x3FF, ten bits with CMD_HELP outside them. -OVER sets
// only override. A help prefix leaves CMD_HELP alone in commands, even with -D after it.
TEST(Parameters, CommandBits) {
    Parsed p = parse({"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "x"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Get(), 0x3FFu);
    EXPECT_FALSE(p.params.commands.IsSet(CMD_HELP));
    EXPECT_TRUE(parse({"-OVER"}).params.override);
    EXPECT_EQ(parse({"-OVER"}).params.commands.Get(), 0u);
    Parsed help = parse({"--he", "-D"});
    EXPECT_TRUE(help.params.helpRequested);
    EXPECT_EQ(help.params.commands.Get(), static_cast<uint32_t>(CMD_HELP));
}

// In these cases, capitalised words beginning with USB, TCP or RECOVER are accepted. Lowercase or
// shorter words give TRANSPORT_INVALID and result 1, yet transportGiven is set either way.
TEST(Parameters, TransportForms) {
    struct Case {
        const char* text;
        uint32_t transport;
        int result;
    };
    const Case cases[] = {
        {"USB", TRANSPORT_USB, 0},         {"USBX", TRANSPORT_USB, 0},
        {"TCP", TRANSPORT_TCPIP, 0},       {"TCPIP", TRANSPORT_TCPIP, 0},
        {"RECOVER", TRANSPORT_RECOVER, 0}, {"RECOVERY", TRANSPORT_RECOVER, 0},
        {"tcpip", TRANSPORT_INVALID, 1},   {"US", TRANSPORT_INVALID, 1},
        {"RECOV", TRANSPORT_INVALID, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse({"-t", c.text});
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.params.transport, c.transport);
        EXPECT_TRUE(p.params.transportGiven);
    }
}

// "0012" is stored as build "12", and "fast" gives baud 0. A separate "-5" is hyphen-led, so it is
// skipped and build stays empty. The attached "-b=-5" is taken and stored as "0". -r reads
// hexadecimal with its 0x prefix.
TEST(Parameters, NumbersAndTexts) {
    Parsed p = parse({"-o", "9600",   "-b",        "0012", "-s", "/dev/ttyS1",
                      "-f", "x.bird", "-i",        "/d",   "-u", "http://h/cgi/u",
                      "-k", "k.log",  "-l",        "msg",  "-e", "y",
                      "-n", "-r",     "0xD272031D"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.baudRate, 9600u);
    EXPECT_EQ(p.params.build, "12");
    EXPECT_EQ(p.params.serialPort, "/dev/ttyS1");
    EXPECT_EQ(p.params.birdFile, "x.bird");
    EXPECT_EQ(p.params.storeDirectory, "/d");
    EXPECT_EQ(p.params.serverUrl, "http://h/cgi/u");
    EXPECT_EQ(p.params.logFile, "k.log");
    EXPECT_EQ(p.params.historyMessage, "msg");
    EXPECT_TRUE(p.params.echo);
    EXPECT_TRUE(p.params.flagN);
    EXPECT_EQ(p.params.routerSerialNumber, 0xD272031Du);
    EXPECT_EQ(parse({"-o", "fast"}).params.baudRate, 0u);
    EXPECT_EQ(parse({"-b", "-5"}).params.build, ""); // hyphen-led: skipped
    EXPECT_EQ(parse({"-b=-5"}).params.build, "0");
}

// -u takes what the usage names, <host:port>, and a whole URL as well.
TEST(Parameters, ServerForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:8080", "http://127.0.0.1:8080/cgi/u"},
        {"updates.example", "http://updates.example/cgi/u"},
        {"h:81/other/path", "http://h:81/other/path"},
        {"https://h:8443/cgi/u", "https://h:8443/cgi/u"},
        {"http://127.0.0.1:8080/cgi/u", "http://127.0.0.1:8080/cgi/u"},
    };
    for (const auto& [given, url] : cases) {
        EXPECT_EQ(parse({"-u", given}).params.serverUrl, url) << given;
    }
}

// The second -X replaces the first: "020" gives 20, not 0x10. A bad value still returns 0. It
// keeps the digits it could read and reports exactly one error.
TEST(Parameters, TraceMasks) {
    Parsed p = parse({"-X", "0X10", "-X", "020"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.params.debugMaskGiven);
    EXPECT_EQ(p.params.debugMask, 20u); // decimal: a leading 0 is not octal
    Parsed bad = parse({"-X", "12z"});
    EXPECT_EQ(bad.result, 0);
    EXPECT_EQ(bad.params.debugMask, 12u);
    ASSERT_EQ(bad.errors.size(), 1u);
}

// -X takes "0x" or "0X" and hexadecimal digits, or decimal digits, and a
// value of at most 32 bits. Whatever follows the digits it could take is
// reported as unprocessed and nothing is switched on; what was taken is
// kept. No blank, sign or overflow slips through.
TEST(Parameters, TraceMaskTakesOnlyItsDigits) {
    // Overflow stops before the digit that would pass 32 bits. For example, "4294967296" keeps
    // 429496729 and reports "6"; "0x100000000" keeps 0x10000000 and reports "0". An empty value or
    // a bare "0x" is accepted as 0.
    struct Case {
        const char* word;
        uint32_t mask;
        const char* rest; // null: accepted and switched on
    } cases[] = {
        {"-X=0x10", 0x10, nullptr},
        {"-X=0X1f", 0x1F, nullptr},
        {"-X=020", 20, nullptr},
        {"-X=4294967295", 0xFFFFFFFF, nullptr},
        {"-X=0xFFFFFFFF", 0xFFFFFFFF, nullptr},
        {"-X=", 0, nullptr},
        {"-X=0x", 0, nullptr},
        {"-X=12z", 12, "z"},
        {"-X=-1", 0, "-1"},
        {"-X=+5", 0, "+5"},
        {"-X= 12", 0, " 12"},
        {"-X=0x-1", 0, "-1"},
        {"-X=0x 5", 0, " 5"},
        {"-X=0xg", 0, "g"},
        {"-X=4294967296", 429496729, "6"},
        {"-X=0x100000000", 0x10000000, "0"},
        {"-X=99999999999999999999", 999999999, "99999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Parsed p = parse({c.word});
        EXPECT_EQ(p.result, 0);
        EXPECT_TRUE(p.params.debugMaskGiven);
        EXPECT_EQ(p.params.debugMask, c.mask);
        if (c.rest == nullptr) {
            EXPECT_TRUE(p.errors.empty());
            // Each case has a single -X, so an accepted mask equals exactly what was switched on.
            EXPECT_EQ(p.activated, c.mask);
        } else {
            EXPECT_EQ(p.errors,
                      std::vector<std::string>{
                          "Invalid format for \"-X\" parameter, unprocessed characters [" +
                          std::string(c.rest) + "]"});
            EXPECT_EQ(p.activated, 0u);
        }
    }
}

// 0x4 and 8 are ORed into 0xC. The rejected "16q" adds nothing and does not clear the earlier
// bits. The global mask is restored afterwards.
TEST(Parameters, TraceMasksAccumulateInTheLog) {
    uint32_t saved = Log::package_bitmask;
    Log::package_bitmask = 0;
    std::string prog = "p", x1 = "-X", v1 = "0x4", x2 = "-X", v2 = "8", bad = "-X", v3 = "16q";
    char* argv[] = {prog.data(), x1.data(), v1.data(), x2.data(), v2.data(), bad.data(), v3.data()};
    RecordingDisplay display;
    Parameters params;
    EXPECT_EQ(_get_params(display, 7, argv, params), 0);
    EXPECT_EQ(Log::package_bitmask, 0xCu);
    Log::package_bitmask = saved;
}

// Both helpers return 0 when anything is left over: "12g", "12a", a leading blank, or an empty
// string. With "x" the end pointer is left as it was. Without an end pointer even "123" gives 0.
TEST(Parameters, ConversionHelpers) {
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg("40f5849A", &end), 0x40F5849Aul);
    EXPECT_EQ(_get_hex_arg("12g", &end), 0ul);
    EXPECT_EQ(_get_hex_arg("", &end), 0ul);
    EXPECT_EQ(_get_int_arg("123", &end), 123ul);
    EXPECT_EQ(_get_int_arg("12a", &end), 0ul);
    EXPECT_EQ(_get_int_arg(" 12", &end), 0ul);
    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(_get_int_arg("x", &untouched), 0ul);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(_get_int_arg("123", nullptr), 0ul);
}

} // namespace
