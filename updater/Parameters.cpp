/*
 * Turns the program's argument words into a Parameters record. OptionScanner walks argv, moving
 * each option word and its argument toward the front, and resolves the word through lookup against
 * g_rgOptions by exact text or by a unique prefix, with an optional "=value". _get_params drives
 * the scanner, dispatches on the second character of the matched row's text, fills the fields and
 * reports bad values through the display. It returns 0 or 1. The number helpers accept only
 * strings made wholly of allowed digits and give 0 for any rejection.
 */
#include "Parameters.h"

#include "Log.h"
#include "ServerDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Rows are searched in order up to the OPT_END row, which must stay last. Matching is
// case-sensitive, so "-b" and "-B" are distinct. ARG_SEPARATE rows take the next word or an
// "=value"; ARG_NONE rows take neither. _get_params switches on each row's second character, so
// that character must be unique among rows of the same id.
const OptionEntry g_rgOptions[30] = {
    {OPT_COMMAND, "-B", ARG_NONE},        {OPT_COMMAND, "-L", ARG_NONE},
    {OPT_COMMAND, "-D", ARG_NONE},        {OPT_COMMAND, "-G", ARG_NONE},
    {OPT_COMMAND, "-I", ARG_NONE},        {OPT_COMMAND, "-U", ARG_NONE},
    {OPT_COMMAND, "-OVERRIDE", ARG_NONE}, {OPT_COMMAND, "-N", ARG_NONE},
    {OPT_COMMAND, "-Y", ARG_NONE},        {OPT_COMMAND, "-C", ARG_NONE},
    {OPT_COMMAND, "-J", ARG_NONE},        {OPT_HELP, "-h", ARG_NONE},
    {OPT_HELP, "-H", ARG_NONE},           {OPT_PARAMETER, "-n", ARG_NONE},
    {OPT_PARAMETER, "-X", ARG_SEPARATE},  {OPT_PARAMETER, "-Z", ARG_SEPARATE},
    {OPT_PARAMETER, "-i", ARG_SEPARATE},  {OPT_PARAMETER, "-b", ARG_SEPARATE},
    {OPT_PARAMETER, "-d", ARG_SEPARATE},  {OPT_PARAMETER, "-t", ARG_SEPARATE},
    {OPT_PARAMETER, "-f", ARG_SEPARATE},  {OPT_PARAMETER, "-r", ARG_SEPARATE},
    {OPT_PARAMETER, "-s", ARG_SEPARATE},  {OPT_PARAMETER, "-o", ARG_SEPARATE},
    {OPT_PARAMETER, "-e", ARG_SEPARATE},  {OPT_PARAMETER, "-l", ARG_SEPARATE},
    {OPT_PARAMETER, "-k", ARG_SEPARATE},  {OPT_PARAMETER, "-u", ARG_SEPARATE},
    {OPT_HELP, "--help", ARG_NONE},       {OPT_END, nullptr, ARG_NONE},
};

namespace {

// lookup only compares entries with the same count of leading hyphens, so "--he" is tested against
// "--help" but never against the one-hyphen rows.
size_t leadingHyphens(const char* text, size_t length) {
    size_t n = 0;
    while (n < length && text[n] == '-') {
        ++n;
    }
    return n;
}

// Finds the entry for the first `length` characters of `word`: an exact
// match, else the one entry the word is a proper prefix of.
int lookup(const OptionEntry* table, const char* word, size_t length, const OptionEntry** found) {
    *found = nullptr;
    size_t hyphens = leadingHyphens(word, length);
    const OptionEntry* candidate = nullptr;
    int candidates = 0;
    // Example: "-O" is no row's exact text, but it is a proper prefix of only "-OVERRIDE" ("-o"
    // differs in case), so it resolves there. A lone "-" is a prefix of every one-hyphen row and
    // is ambiguous.
    for (const OptionEntry* e = table; e->id != OPT_END; ++e) {
        size_t entryLength = strlen(e->text);
        if (leadingHyphens(e->text, entryLength) != hyphens) {
            continue;
        }
        // An exact match returns at once, even when earlier rows were already counted as prefix
        // candidates.
        if (entryLength == length && memcmp(e->text, word, length) == 0) {
            *found = e;
            return SCAN_OK;
        }
        if (length < entryLength && memcmp(e->text, word, length) == 0) {
            candidate = e;
            ++candidates;
        }
    }
    if (candidates == 1) {
        *found = candidate;
        return SCAN_OK;
    }
    return candidates == 0 ? SCAN_UNRECOGNISED : SCAN_AMBIGUOUS;
}

// Any word starting with '-', a lone "-" included, counts as an option, so a separate argument can
// never begin with '-'.
bool isOptionWord(const char* word) {
    return word != nullptr && word[0] == '-';
}

unsigned long convert(const char* text, char** end, const char* digits, int base) {
    if (text == nullptr || end == nullptr) {
        return 0;
    }
    // Every character must come from digits, so a sign, a blank or a "0x" prefix gives 0. An empty
    // string passes, and strtoul then gives 0. On this early return *end is left as it was.
    if (text[strspn(text, digits)] != '\0') {
        return 0;
    }
    errno = 0;
    unsigned long value = strtoul(text, end, base);
    // A value beyond unsigned long range also gives 0, so 0 stands for every kind of rejection.
    if (errno == ERANGE) {
        return 0;
    }
    return value;
}

// Reads a serial number for -d and -r: "0x" or "0X" is dropped, the rest must
// be hexadecimal digits naming a non-zero 32-bit number. Returns 0 otherwise.
uint32_t parseSerial(const char*& text, const char* prefixNote) {
    // text is a reference, so the caller's pointer moves past the prefix and its error message
    // shows the digits alone. Example: "0x1A2B" becomes "1A2B" and gives 6699.
    if ((text[0] == '0') && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", prefixNote);
        text += 2;
    }
    char* end = nullptr;
    unsigned long value = _get_hex_arg(text, &end);
    if (value > 0xFFFFFFFFul) {
        return 0; // more than 32 bits cannot name a device
    }
    return static_cast<uint32_t>(value);
}

// Reads a trace mask for -X: "0x" or "0X" and hexadecimal digits, else
// decimal digits (a leading 0 is not octal), while the value fits 32 bits.
// *end is left at the first character not taken: no blank, sign or digit
// beyond 32 bits is taken.
uint32_t parseMask(const char* text, const char** end) {
    uint32_t base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        // value never exceeds 0xFFFFFFFF before this step, so the 64-bit product cannot overflow.
        // Example: "0xFFFFFFFFF" stops before its ninth F with value 0xFFFFFFFF and *end at that
        // F. In decimal, "12ab" gives 12 with *end at "ab".
        const uint64_t next = value * base + digit;
        if (next > 0xFFFFFFFFull) {
            break;
        }
        value = next;
    }
    *end = text;
    return static_cast<uint32_t>(value);
}

} // namespace

OptionScanner::OptionScanner(int count, char** words, const OptionEntry* options)
    : argc(count), argv(words), table(options) {}

// out is reset first and true is returned even when out.error reports a scan failure, so callers
// must test out.error. A word that matches no row keeps the default id and option. false means no
// option word is left.
bool OptionScanner::Next(ScannedOption& out) {
    out = ScannedOption{};
    // Skip plain words; each is moved behind the option words seen so far.
    while (index < argc && !isOptionWord(argv[index])) {
        ++index;
    }
    if (index >= argc) {
        return false;
    }

    // Bring the option word (and the argument it may take) forward, keeping
    // the skipped plain words in their order behind it.
    auto moveForward = [this](int from) {
        char* word = argv[from];
        // Rotates argv[optionEnd..from] right by one so the word lands at optionEnd. Example, with
        // index and optionEnd at 0 and words {"a", "-s", "COM3", "b"}: "a" is skipped and "-s"
        // moves, giving {"-s", "a", "COM3", "b"}. Its argument then gives {"-s", "COM3", "a",
        // "b"}.
        for (int i = from; i > optionEnd; --i) {
            argv[i] = argv[i - 1];
        }
        argv[optionEnd++] = word;
    };
    moveForward(index);
    // After the rotation argv[index] holds the last skipped plain word, so stepping past it
    // reaches the next unscanned word.
    ++index;

    const char* word = argv[optionEnd - 1];
    out.word = word;
    const char* equals = strchr(word, '=');
    // Only the text before '=' is looked up: "-s=COM3" looks up "-s" with "COM3" attached.
    size_t length = equals != nullptr ? static_cast<size_t>(equals - word) : strlen(word);
    const char* attached = equals != nullptr ? equals + 1 : nullptr;

    const OptionEntry* entry = nullptr;
    out.error = lookup(table, word, length, &entry);
    if (out.error != SCAN_OK) {
        return true;
    }
    out.id = entry->id;
    out.option = entry->text;

    if (entry->argument == ARG_SEPARATE) {
        if (attached != nullptr) {
            out.argument = attached;
        } else if (index < argc && !isOptionWord(argv[index])) {
            moveForward(index);
            ++index;
            out.argument = argv[optionEnd - 1];
        } else {
            out.error = SCAN_MISSING_ARGUMENT;
        }
    } else if (attached != nullptr) {
        // An "=value" on a row that takes no argument is refused, "--help=x" included.
        out.error = SCAN_UNEXPECTED_ARGUMENT;
    }
    return true;
}

std::string _app_name(const char* argv0) {
    if (argv0 == nullptr) {
        return std::string();
    }
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return std::string(name);
}

// Hexadecimal digits only, with no "0x" prefix, which is why parseSerial strips the prefix first.
unsigned long _get_hex_arg(const char* text, char** end) {
    return convert(text, end, "0123456789ABCDEFabcdef", 16);
}

unsigned long _get_int_arg(const char* text, char** end) {
    return convert(text, end, "0123456789", 10);
}

// Accepts every parameter set as given.
int _validate_params(Parameters&) {
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& p) {
    // p is reset first, so no value from an earlier call survives. The server URL default is set
    // before the scan so that -u can replace it.
    p = Parameters{};
    p.serverUrl = kDefaultServerUrl;
    p.appName = _app_name(argc > 0 ? argv[0] : nullptr);

    bool failed = false;
    OptionScanner scanner(argc, argv, g_rgOptions);
    ScannedOption opt;
    while (scanner.Next(opt)) {
        // A word the scanner rejects (unknown, ambiguous, or with a missing or unexpected
        // argument) is passed over without a message and does not mark failure.
        if (opt.error != SCAN_OK) {
            continue;
        }
        // Help returns 0 at once, so later options are not read, the parameter log is not written
        // and validation is skipped.
        if (opt.id == OPT_HELP) {
            p.commands.Set(CMD_HELP);
            p.helpRequested = true;
            return 0;
        }
        const char* arg = opt.argument;
        if (opt.id == OPT_COMMAND) {
            // opt.option is the matched row's text, not the typed word, so an abbreviation such as
            // "-OV" still switches on 'O'. Several commands may be set in one run.
            switch (opt.option[1]) {
            case 'B':
                p.commands.Set(CMD_LIST_BUILDS);
                break;
            case 'C':
                p.commands.Set(CMD_CHECK);
                break;
            case 'D':
                p.commands.Set(CMD_DISCOVER);
                break;
            case 'G':
                p.commands.Set(CMD_GET_BUILD);
                break;
            case 'I':
                p.commands.Set(CMD_INFO);
                break;
            case 'J':
                p.commands.Set(CMD_JWT);
                break;
            case 'L':
                p.commands.Set(CMD_LIST_LOCAL);
                break;
            case 'N':
                p.commands.Set(CMD_FINGERPRINT);
                break;
            case 'U':
                p.commands.Set(CMD_UPDATE);
                break;
            case 'O':
                p.override = true;
                break;
            // Any command row without a case here is reported and marks failure.
            default:
                display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]",
                                opt.option);
                failed = true;
                break;
            }
            continue;
        }

        // Parameters.
        switch (opt.option[1]) {
        case 'X': {
            p.debugMaskGiven = true;
            const char* end = nullptr;
            // When characters are left over, the parsed prefix stays in debugMask but is not
            // activated, and failure is not marked.
            p.debugMask = parseMask(arg, &end);
            if (*end != '\0') {
                display.message(UpdaterDisplayInterface::Error,
                                "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                                opt.option, end);
            } else {
                Log::ActivatePackage(p.debugMask);
            }
            break;
        }
        // -Z takes a separate argument in the table; the scanner consumes it but it is unused
        // here. The same holds for -e.
        case 'Z':
            p.commands.Set(CMD_Z);
            break;
        case 'i':
            p.storeDirectory = arg;
            break;
        case 'f':
            p.birdFile = arg;
            break;
        case 's':
            p.serialPort = arg;
            break;
        case 'l':
            p.historyMessage = arg;
            break;
        case 'k':
            p.logFile = arg;
            break;
        case 'u':
            p.serverUrl = _server_url(arg);
            break;
        case 'b': {
            char* end = nullptr;
            // An invalid number gives 0, so "-b 12a" stores the build "0".
            p.build = std::to_string(_get_int_arg(arg, &end));
            break;
        }
        case 'o': {
            char* end = nullptr;
            // A bad rate gives 0, and the result is narrowed to 32 bits with no range check here.
            p.baudRate = static_cast<uint32_t>(_get_int_arg(arg, &end));
            break;
        }
        case 'd': {
            const char* text = arg;
            // 0 marks any rejection, so serial number 0 itself cannot be given.
            p.serialNumber = parseSerial(text, "Discarding '0x' serial number prefix\n");
            if (p.serialNumber == 0) {
                display.message(UpdaterDisplayInterface::Error,
                                "Invalid serial number obtained from argument [%s]", text);
                failed = true;
            }
            break;
        }
        case 'r': {
            const char* text = arg;
            p.routerSerialNumber =
                parseSerial(text, "Discarding '0x' router serial number prefix\n");
            if (p.routerSerialNumber == 0) {
                display.message(UpdaterDisplayInterface::Error,
                                "Invalid router serial number obtained from argument [%s]", text);
                failed = true;
            }
            break;
        }
        case 't':
            p.transportGiven = true;
            // Only the leading letters are compared, and case matters: "TCPIP" and "TCP" both
            // match "TCP", and "USB2" is taken as USB.
            if (strncmp(arg, "USB", 3) == 0) {
                p.transport = TRANSPORT_USB;
            } else if (strncmp(arg, "TCP", 3) == 0) {
                p.transport = TRANSPORT_TCPIP;
            } else if (strncmp(arg, "RECOVER", 7) == 0) {
                p.transport = TRANSPORT_RECOVER;
            } else {
                display.message(UpdaterDisplayInterface::Error,
                                "Invalid transport type:[%s]\nMust be one of the following: USB, "
                                "TCPIP, RECOVER",
                                arg);
                p.transport = TRANSPORT_INVALID;
                failed = true;
            }
            break;
        case 'e':
            p.echo = true;
            break;
        case 'n':
            p.flagN = true;
            break;
        // Parameter rows without a case here are ignored without a message.
        default:
            break;
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", p.appName.c_str());
    // The scanner has reordered argv, so the logged words show option words and their arguments
    // ahead of the skipped plain words.
    for (int i = 1; i < argc; ++i) {
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    }
    // Returns 1 for any reported value error, else the validation result.
    return failed ? 1 : _validate_params(p);
}
