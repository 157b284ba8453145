/*
 * Drives the boot ROM's serial download protocol through whichever transport setLoader was given.
 * It builds 17-byte command packets and file-data reports, sends them through the transport, and
 * checks the status word of each reply. writeLoader and getFingerprint first probe the ROM with a
 * status command and then send their own commands; startLoader only sends the jump. setLoader must
 * succeed before init, and init before any transfer. Without a transport, init returns
 * NO_INTERFACE, writeLoader and getFingerprint return NO_ANSWER, and startLoader does nothing.
 */
#include "SDPLoader.h"

#include "Interrupt.h"
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Big-endian: 0x1234 is appended as 12 then 34.
void sPut16(std::vector<uint8_t>& packet, uint16_t value) {
    packet.push_back(static_cast<uint8_t>(value >> 8));
    packet.push_back(static_cast<uint8_t>(value));
}

// Most significant byte first, so 0x20000400 is appended as 20 00 04 00.
void sPut32(std::vector<uint8_t>& packet, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        packet.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Report ID, command type, address and data format: bytes 0 to 7.
void sCommandHead(std::vector<uint8_t>& packet, uint16_t type, uint32_t address, uint8_t format) {
    packet.push_back(SDPLoader::REPORT_COMMAND);
    sPut16(packet, type);
    sPut32(packet, address);
    packet.push_back(format);
}

} // namespace

bool SDPLoader::setLoader(SDPLoader_Interface* interface) {
    // A second call fails even with a different transport, so the first one stays in use for the
    // life of the SDPLoader.
    if (interface == nullptr || loader_ != nullptr) {
        return false;
    }
    loader_.reset(interface);
    return true;
}

int SDPLoader::init() {
    if (loader_ == nullptr) {
        return NO_INTERFACE;
    }
    if (loader_->init()) {
        return SUCCESS;
    }
    // Only an errno of EACCES or EPERM from the failed open maps to PERMISSION_REFUSED. The
    // default openError of 0, or any other errno, gives INIT_FAILED.
    const int error = loader_->openError();
    return error == EACCES || error == EPERM ? PERMISSION_REFUSED : INIT_FAILED;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
    // Pads with zeros up to 17 bytes (report ID plus the 16-byte command). A longer packet is left
    // as it is and never cut.
    if (packet.size() < COMMAND_PACKET_SIZE) {
        packet.resize(COMMAND_PACKET_SIZE, 0);
    }
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& packet) {
    packet.clear();
    // Report ID 1, type 05 05, address and format zero, then zero padding.
    sCommandHead(packet, ERROR_STATUS, 0, 0);
    _fillCommand(packet);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address,
                                       uint32_t length) {
    packet.clear();
    // Format 0x20, with the length as the data count: 0x2000 bytes at 0x20000400 give 01 04 04 20
    // 00 04 00 20 00 00 20 00, then five zero bytes.
    sCommandHead(packet, WRITE_FILE, address, 0x20);
    sPut32(packet, length);
    _fillCommand(packet);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& packet, uint32_t address) {
    // Appends to what the packet already holds. startLoader passes a fresh vector, so the result
    // is 17 bytes.
    sCommandHead(packet, JUMP_ADDRESS, address, 0);
    _fillCommand(packet);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address) {
    packet.clear();
    sCommandHead(packet, READ_REGISTER, address, 0x20);
    // Data count 4: one 32-bit register word.
    sPut32(packet, 4);
    _fillCommand(packet);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes) {
    // The hex dump is not built at all when the iMXSerial debug bit is off. Bytes print unpadded,
    // so 0x0A shows as "A ".
    if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) {
        return;
    }
    std::string text;
    char one[8];
    for (uint8_t b : bytes) {
        std::snprintf(one, sizeof one, "%X ", b);
        text += one;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& reply) {
    uint32_t word = 0;
    // Any well-formed reply counts, whatever its status word. word starts at 0 because
    // getDataFromBuffer ORs into it.
    return loader_->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& reply) {
    uint32_t word = 0;
    return loader_->getDataFromBuffer(reply, 0, word) && word == STATUS_WRITE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& reply) {
    uint32_t word = 0;
    return loader_->getDataFromBuffer(reply, 0, word) && word == STATUS_ACK;
}

bool SDPLoader::_isConnectionAlive() {
    std::vector<uint8_t> packet;
    _createStatusPacket(packet);
    // Up to five status commands, each followed by a read that waits up to 100 ms. Each attempt
    // uses a fresh reply vector, so bytes from an earlier try are never examined again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const ssize_t written = loader_->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        std::vector<uint8_t> reply;
        const ssize_t read = loader_->readData(reply, 100);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        if (_expectResponse(reply)) {
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address) {
    // The probe runs before the write command, so a silent ROM gives NO_ANSWER rather than a
    // failed transfer.
    if (loader_ == nullptr || !_isConnectionAlive()) {
        return NO_ANSWER;
    }
    std::vector<uint8_t> packet;
    _createWriteFilePacket(packet, address, static_cast<uint32_t>(image.size()));
    // The result of sending the command is only logged, not checked.
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", loader_->writeData(packet));

    size_t total = 0;
    int loop = 0;
    std::vector<uint8_t> reply;
    std::vector<uint8_t> report;
    // Room for the report ID plus a full chunk, so the buffer keeps its capacity across
    // iterations.
    report.reserve(MAX_DATA_PER_REPORT + 1);
    while (total < image.size()) {
        if (Interrupt_Requested()) {
            Log::log(DEBUG_iMXSerial, "Interrupted. Aborting\n");
            return TRANSFER_ABORTED;
        }
        // Anything the ROM says before the end means it refused the file.
        reply.clear();
        // A timeout of 0 collects only the bytes already waiting, without slowing the transfer.
        const ssize_t heard = loader_->readData(reply, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", heard);
        if (heard > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            _printBuffer(reply);
            return TRANSFER_ABORTED;
        }
        // A 5000-byte image goes out as four 1024-byte reports and one of 904, in five loops. An
        // empty image skips the loop and goes straight to waiting for the completion word.
        const size_t size = std::min(MAX_DATA_PER_REPORT, image.size() - total);
        report.assign(1, REPORT_DATA);
        report.insert(report.end(), image.begin() + static_cast<long>(total),
                      image.begin() + static_cast<long>(total + size));
        const ssize_t written = loader_->writeData(report);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 written, static_cast<int>(total + size), loop, static_cast<long>(total),
                 static_cast<ssize_t>(size));
        // Only a negative count aborts; otherwise total advances by the whole chunk.
        if (written < 0) {
            // The device went away (or the port refuses to take bytes).
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return TRANSFER_ABORTED;
        }
        total += size;
        ++loop;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
    reply.clear();
    // After the last report, the ROM gets up to 100 ms to send its completion status.
    loader_->readData(reply, 100);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    // Only 0x88888888 counts. Any other word, or no well-formed reply, gives NO_COMPLETION.
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SUCCESS;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return NO_COMPLETION;
}

void SDPLoader::startLoader(uint32_t address) {
    if (loader_ == nullptr) {
        return;
    }
    std::vector<uint8_t> packet;
    _createJumpPacket(packet, address);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", loader_->writeData(packet));
    std::vector<uint8_t> reply;
    // The jump's reply is read, waiting up to 100 ms, and discarded.
    loader_->readData(reply, 100);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (loader_ == nullptr || !_isConnectionAlive()) {
        return NO_ANSWER;
    }
    // CFG0 is at 0x401F4410 and CFG1 at 0x401F4420.
    const uint32_t addresses[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                   IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    std::vector<uint8_t> packet;
    for (int i = 0; i < 2; ++i) {
        // The builder clears the packet, so the same vector serves both reads.
        _create4ByteReadRegisterPacket(packet, addresses[i]);
        loader_->writeData(packet);
        std::vector<uint8_t> reply;
        loader_->readData(reply, 100);
        uint32_t word = 0;
        // Only the reply's form is checked; the word is taken as the register value.
        if (!loader_->getDataFromBuffer(reply, 0, word)) {
            return BAD_REPLY;
        }
        // CFG0 0x11223344 and CFG1 0x55667788 give 0x5566778811223344 when fingerprint starts at
        // zero. Bits already set stay set, and a BAD_REPLY on the second read leaves the first
        // word already ORed in.
        fingerprint |= static_cast<uint64_t>(word) << (32 * i);
    }
    return SUCCESS;
}
