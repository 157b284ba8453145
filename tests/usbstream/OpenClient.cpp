// Opens what the device library opens — a module's USB stream by serial
// number, or a serial port — and prints the name of the answer.
//
//   usbstream_open_client [--no-dac] usb SERIAL
//   usbstream_open_client [--no-dac] serial PATH
//   usbstream_open_client [--no-dac] exec PROGRAM [ARG...]
//
// With --no-dac it first gives up the capabilities that pass over file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), also for the program
// it runs with exec, so that root meets a node of mode 000 as any user does,
// while the files it owns (a USB emulation's sandbox) stay open to it.
#include "aError.h"
#include "aStream.h"
#include "aStreamUSB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool sDropDac() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Out of the bounding set too, or a program started as root gets
        // them back.
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return false;
        }
        const uint32_t bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

int main(int argc, char** argv) {
    int at = 1;
    if (at < argc && std::strcmp(argv[at], "--no-dac") == 0) {
        if (!sDropDac()) {
            std::perror("capset");
            return 2;
        }
        ++at;
    }
    if (at + 1 < argc && std::strcmp(argv[at], "exec") == 0) {
        execv(argv[at + 1], argv + at + 1);
        std::perror(argv[at + 1]);
        return 127;
    }
    if (argc - at != 2) {
        std::fprintf(stderr, "usage: %s [--no-dac] usb SERIAL | serial PATH\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[at];
    aStream* stream = nullptr;
    aErr err = aErrParam;
    if (kind == "usb") {
        err = aStream_CreateUSB(static_cast<uint32_t>(std::strtoul(argv[at + 1], nullptr, 16)),
                                &stream);
    } else if (kind == "serial") {
        err = aStream_CreateSerial(argv[at + 1], 6, 0, 0, 0, &stream);
    }
    if (stream != nullptr) {
        aStream_Destroy(&stream);
    }
    std::printf("%s\n", aError_GetErrorText(err));
    return 0;
}
