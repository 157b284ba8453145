// "recovery_sdp_client PORT|USB FILE LOAD [JUMP]": writes FILE through the
// i.MX boot ROM's serial download protocol to address LOAD, over the serial
// port PORT or the USB HID device, and jumps to JUMP (default LOAD). Prints
// the results; exit status 0 when the write succeeded.
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT|USB FILE LOAD [JUMP]\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const auto load = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const auto jump = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)) : load;
    SDPLoader loader;
    if (port == "USB") {
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    } else {
        loader.setLoader(new Serial_SDPLoader(argv[1]));
    }
    const int opened = loader.init();
    std::printf("init %d\n", opened);
    if (opened != 0) {
        return 1;
    }
    const int written = loader.writeLoader(image, load);
    std::printf("write %d\n", written);
    if (written != 0) {
        return 1;
    }
    loader.startLoader(jump);
    std::printf("jump %08X\n", jump);
    return 0;
}
