// The LPC ISP driver against a chip that answers anything: the driver works
// on a byte stream whose incoming bytes are the input's. Each step takes an
// operation (with its arguments) and the bytes the chip sends for it; what
// is not consumed stays on the line for the next. When the bytes run out
// the line goes quiet, then ends. Besides, one line of each step goes
// through uudecode on a buffer of exactly its capacity, and the status
// texts through GetErrorText.
#include "FuzzSupport.h"
#include "NXPSerial.h"
#include "aStream.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// The chip's side of the line.
struct Line {
    std::deque<uint8_t> incoming;
    int quietReads = 0; // reads answered "nothing yet" since the bytes ran out
    size_t written = 0;
};

aErr sGet(uint8_t* byte, void* context) {
    auto* line = static_cast<Line*>(context);
    if (!line->incoming.empty()) {
        *byte = line->incoming.front();
        line->incoming.pop_front();
        return aErrNone;
    }
    // A few polls find nothing, then the port is gone.
    return ++line->quietReads <= 4 ? aErrNotReady : aErrEOF;
}

aErr sPut(const uint8_t*, void* context) {
    static_cast<Line*>(context)->written += 1;
    return aErrNone;
}

aErr sWrite(const uint8_t*, uint64_t length, void* context) {
    static_cast<Line*>(context)->written += length;
    return aErrNone;
}

bool sKnownText(const char* text) {
    for (const char* known : NXPSerialClass::ERROR_TEXT) {
        if (text == known) {
            return true;
        }
    }
    return false;
}

void sDecodeLine(const std::vector<uint8_t>& piece, size_t capacity) {
    const std::string line(piece.begin(), piece.end());
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
    const size_t count = NXPSerialClass::uudecode(out.get(), capacity, line.c_str());
    qbfuzz::check(count <= capacity && count <= 63);
    // A line that holds all its groups decodes to bytes that encode back
    // to the same characters (up to the grave accent for 0).
    const size_t groups = (count + 2) / 3;
    if (count > 0 && line.size() >= 1 + 4 * groups &&
        line.find_first_of(std::string("\r\n\0", 3)) >= 1 + 4 * groups) {
        char again[1 + 4 * 21 + 1];
        NXPSerialClass::uuencode(again, out.get(), count);
        std::unique_ptr<uint8_t[]> twice(new uint8_t[count]);
        qbfuzz::check(NXPSerialClass::uudecode(twice.get(), count, again) == count);
        qbfuzz::check(memcmp(twice.get(), out.get(), count) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qbfuzz::quietLogging(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz::Input input(data, size);
    auto* line = new Line;
    aStream* stream = aStream_Create(sGet, sPut, sWrite, nullptr, line);
    qbfuzz::check(stream != nullptr);
    NXPSerialClass isp;
    const uint32_t rates[] = {9600, 38400, 115200, 230400};
    qbfuzz::check(isp.Connect(stream, rates[input.choose(4)]) == aErrNone);

    while (!input.empty()) {
        const unsigned operation = input.choose(14);
        const uint32_t first = input.choose(32);
        const uint32_t last = first + input.choose(4);
        const std::vector<uint8_t> reply = input.piece();
        line->incoming.insert(line->incoming.end(), reply.begin(), reply.end());
        line->quietReads = 0;
        aErr err = aErrNone;
        switch (operation) {
        case 0:
            err = isp.Sync();
            break;
        case 1:
            err = isp.GetDeviceID();
            break;
        case 2:
            err = isp.Unlock();
            break;
        case 3:
            err = isp.Prepare(first, last);
            break;
        case 4:
            err = isp.Erase(first, last);
            break;
        case 5: {
            // Up to three lines and a bit; odd lengths are padded.
            std::vector<uint8_t> bytes(1 + first * 5);
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<uint8_t>(i * 7 + first);
            }
            err = isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(bytes.size()),
                            bytes.data());
            break;
        }
        case 6:
            err = isp.CopyToFlash(first * 256, NXPSerialClass::WRITE_ADDRESS, 256u << (last & 3));
            break;
        case 7:
            err = isp.ExecuteFrom(first);
            break;
        case 8: {
            const bool was = isp.echo();
            err = isp.SetEcho((first & 1) != 0);
            qbfuzz::check(err == aErrNone ? isp.echo() == ((first & 1) != 0) : isp.echo() == was);
            break;
        }
        case 9: {
            int64_t part = 0;
            err = isp.GetPartNumber(&part);
            break;
        }
        case 10: {
            uint8_t major = 0;
            uint8_t minor = 0;
            err = isp.GetBootLoaderVersion(&major, &minor);
            break;
        }
        case 11:
            err = isp.SetBaudRate(rates[first & 3]);
            break;
        case 12: {
            // Into a buffer of exactly the length asked for.
            const uint32_t length = 4 * (1 + first * 2);
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[length]);
            err = isp.Read(0, length, buffer.get());
            break;
        }
        default: {
            char text[64];
            size_t count = 0;
            err = isp.GetLine(text, 1 + first, &count, 10);
            qbfuzz::check(count <= first && text[count] == '\0');
            break;
        }
        }
        qbfuzz::check(err >= aErrNone && err <= aErrUnknown);
        sDecodeLine(reply, last * 16);
        const std::string status(reply.begin(), reply.end());
        qbfuzz::check(sKnownText(NXPSerialClass::GetErrorText(status.c_str())));
    }
    isp.Disconnect();
    delete line;
    return 0;
}
