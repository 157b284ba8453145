// The command line: the input's pieces between zero bytes are the words
// after the program's name. The scanner may move words about, but argv must
// keep exactly the words it was given; the reading ends in 0 or 1, and what
// it keeps of a serial number, a transport or a build is what the
// protocol allows.
#include "FuzzSupport.h"
#include "Parameters.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qbfuzz::quietLogging(DEBUG_APP | DEBUG_Updater);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"./kestrane-updater"};
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t start = 0; start <= size;) {
        const void* zero = memchr(text + start, 0, size - start);
        const size_t end =
            zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : size;
        words.emplace_back(text + start, end - start);
        start = end + 1;
    }
    // Each word in an allocation of its own size, as the kernel hands them.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    for (const std::string& word : words) {
        storage.emplace_back(new char[word.size() + 1]);
        memcpy(storage.back().get(), word.c_str(), word.size() + 1);
        argv.push_back(storage.back().get());
    }
    const std::vector<char*> given = argv;
    argv.push_back(nullptr);

    qbfuzz::Display display;
    Parameters parameters;
    const uint32_t logging = Log::package_bitmask;
    const int result =
        _get_params(display, static_cast<int>(given.size()), argv.data(), parameters);
    Log::package_bitmask = logging;

    qbfuzz::check(result == 0 || result == 1);
    qbfuzz::check(argv.back() == nullptr && argv[0] == given[0]);
    std::vector<char*> after(argv.begin(), argv.end() - 1);
    std::vector<char*> before = given;
    std::sort(after.begin(), after.end());
    std::sort(before.begin(), before.end());
    qbfuzz::check(after == before);
    qbfuzz::check(parameters.appName == "kestrane-updater");

    const uint32_t transports[] = {TRANSPORT_INVALID, TRANSPORT_USB, TRANSPORT_TCPIP,
                                   TRANSPORT_RECOVER};
    qbfuzz::check(std::find(std::begin(transports), std::end(transports), parameters.transport) !=
                  std::end(transports));
    // A refused transport fails the reading, unless help was asked for
    // after it (help ends the reading at once).
    qbfuzz::check(parameters.transport != TRANSPORT_INVALID || result == 1 ||
                  parameters.helpRequested);
    if (!parameters.build.empty()) {
        qbfuzz::check(parameters.build.find_first_not_of("0123456789") == std::string::npos);
    }
    qbfuzz::check((parameters.commands.Get() & ~(CMD_ANY_COMMAND | CMD_HELP)) == 0);
    return 0;
}
