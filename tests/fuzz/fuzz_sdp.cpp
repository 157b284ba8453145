// The i.MX boot ROM's SDP replies. The first input byte chooses the
// transport whose reading is tested: the HID device (replies collected
// report by report as HID_SDPLoader::readData collects them) or the UART
// (bytes as they come). SDPLoader then runs its flows (file write, jump,
// fingerprint) against a ROM whose every reply, and whether each write is
// taken, come from the input; each reply is also read at every index.
#include "FuzzSupport.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

#include <cstring>
#include <vector>

namespace {

// A ROM that answers from the input, read through a real transport's reply
// reading.
class ScriptedRom final : public SDPLoader_Interface {
public:
    ScriptedRom(qbfuzz::Input& input, bool hid)
        : input(input), hid(hid), hidReading(IMX1050::VID, IMX1050::PID),
          serialReading("/nonexistent") {}

    bool init() override { return true; }

    ssize_t writeData(const std::vector<uint8_t>& bytes) override {
        qbfuzz::check(!bytes.empty() && (bytes[0] == SDPLoader::REPORT_COMMAND ||
                                         bytes[0] == SDPLoader::REPORT_DATA));
        return input.choose(16) == 0 ? -1 : static_cast<ssize_t>(bytes.size());
    }

    ssize_t readData(std::vector<uint8_t>& bytes, int) override {
        const size_t before = bytes.size();
        if (hid) {
            for (unsigned reports = input.choose(4); reports > 0; --reports) {
                uint8_t report[HID_SDPLoader::REPORT_BUFFER] = {};
                const std::vector<uint8_t> read =
                    input.take(1 + input.choose(HID_SDPLoader::REPORT_BUFFER));
                if (read.empty()) {
                    break;
                }
                memcpy(report, read.data(), read.size());
                if (HID_SDPLoader::AppendReport(bytes, report, read.size())) {
                    break;
                }
            }
        } else {
            const std::vector<uint8_t> read = input.piece();
            bytes.insert(bytes.end(), read.begin(), read.end());
        }
        checkReading(bytes);
        return static_cast<ssize_t>(bytes.size() - before);
    }

    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index,
                           uint32_t& word) override {
        return hid ? hidReading.getDataFromBuffer(bytes, index, word)
                   : serialReading.getDataFromBuffer(bytes, index, word);
    }

private:
    // A reply is well formed exactly as its transport delivers one, and the
    // word comes from within it, ORed into what the caller had.
    void checkReading(const std::vector<uint8_t>& bytes) {
        for (size_t index = 0; index <= 16; ++index) {
            uint32_t word = 0x00010000;
            const bool taken = getDataFromBuffer(bytes, index, word);
            size_t at = 0;
            if (hid) {
                qbfuzz::check(taken == (bytes.size() == HID_SDPLoader::REPLY_SIZE && index <= 15 &&
                                        bytes[0] == 3 && bytes[5] == 4));
                at = 6 + index;
            } else {
                qbfuzz::check(taken == (bytes.size() >= 4 * (index + 2) && index <= 15));
                at = 4 + index;
            }
            if (!taken) {
                qbfuzz::check(word == 0x00010000);
                continue;
            }
            qbfuzz::check(at + 4 <= bytes.size());
            const uint32_t value = static_cast<uint32_t>(bytes[at]) |
                                   static_cast<uint32_t>(bytes[at + 1]) << 8 |
                                   static_cast<uint32_t>(bytes[at + 2]) << 16 |
                                   static_cast<uint32_t>(bytes[at + 3]) << 24;
            qbfuzz::check(word == (value | 0x00010000));
        }
    }

    qbfuzz::Input& input;
    bool hid;
    HID_SDPLoader hidReading;
    Serial_SDPLoader serialReading;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qbfuzz::quietLogging(DEBUG_iMXSerial);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qbfuzz::Input input(data, size);
    const bool hid = input.choose(2) == 0;
    SDPLoader loader;
    qbfuzz::check(loader.setLoader(new ScriptedRom(input, hid)));
    qbfuzz::check(loader.init() == SDPLoader::SUCCESS);
    while (!input.empty()) {
        switch (input.choose(3)) {
        case 0: {
            // Up to three data reports.
            std::vector<uint8_t> image(input.choose(4) * 700 + input.choose(16));
            const int result = loader.writeLoader(image, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
            qbfuzz::check(result == SDPLoader::SUCCESS || result == SDPLoader::NO_ANSWER ||
                          result == SDPLoader::TRANSFER_ABORTED ||
                          result == SDPLoader::NO_COMPLETION);
            break;
        }
        case 1:
            loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
            break;
        default: {
            uint64_t fingerprint = 0;
            const int result = loader.getFingerprint(fingerprint);
            qbfuzz::check(result == SDPLoader::SUCCESS || result == SDPLoader::NO_ANSWER ||
                          result == SDPLoader::BAD_REPLY);
            break;
        }
        }
    }
    return 0;
}
