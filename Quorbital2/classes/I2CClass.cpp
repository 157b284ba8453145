/*
 * Talks to an I2C bus through a module's cmdI2C entity using raw packets rather than UEI requests.
 * write, read and setPullup each build a request whose first byte is the command. _exchange sends
 * that request through EntityClass::sendPacket and takes the reply by its leading bytes. The
 * stored speed byte is copied into every read and write request, and the status byte at data 4 of
 * each reply decides success.
 */
#include "I2CClass.h"

#include <cstring>

namespace Kestrane::Quorbital {

namespace {

// Data byte of a reply that holds its status.
constexpr uint8_t sSTATUS_AT = 4;
// Data byte of a read reply where its bytes begin.
constexpr uint8_t sDATA_AT = 5;

} // namespace

I2CClass::~I2CClass() = default;

aErr I2CClass::init(Module* module, uint8_t index) {
    // The speed is reset so a rebound entity does not keep a previous setting.
    speed_ = 0;
    return EntityClass::init(module, cmdI2C, index);
}

aErr I2CClass::_exchange(const uint8_t* request, uint8_t length, const uint8_t* pattern,
                         uint8_t match, uint8_t* reply, uint8_t* replyLength) {
    // sendPacket puts the command byte in front itself, so the request's own first byte is skipped
    // and the length reduced by one.
    aErr err = sendPacket(cmdI2C, static_cast<uint8_t>(length - 1), request + 1);
    if (err != aErrNone) {
        return err;
    }
    *replyLength = match;
    err = receivePacket(pattern, replyLength, reply);
    if (err != aErrNone) {
        return err;
    }
    // A reply too short to hold the status byte has no outcome to report.
    if (*replyLength <= sSTATUS_AT) {
        return aErrPacket;
    }
    const uint8_t status = reply[sSTATUS_AT];
    if (status & aI2C_STATUS_ERROR) {
        // For example, status 0x85 answers code 5, while 0x80 alone answers aErrUnknown.
        const aErr code = static_cast<aErr>(status & ~aI2C_STATUS_ERROR);
        return code == aErrNone ? aErrUnknown : code;
    }
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > aI2C_MAX_LENGTH) {
        return aErrSize;
    }
    if (length > 0 && data == nullptr) {
        return aErrParam;
    }
    // The five header bytes come first and the rest of the array is zeroed; the request is 5 +
    // length bytes, at most 28.
    uint8_t request[aPACKET_MAXDATA] = {cmdI2C, getIndex(), address, length, speed_};
    if (length > 0) {
        memcpy(request + sDATA_AT, data, length);
    }
    // The reply repeats command, index and address, and a 0 for the length.
    const uint8_t pattern[] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    return _exchange(request, static_cast<uint8_t>(sDATA_AT + length), pattern, sizeof pattern,
                     reply, &replyLength);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > aI2C_MAX_LENGTH) {
        return aErrSize;
    }
    if (length > 0 && buffer == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {cmdI2C, getIndex(), static_cast<uint8_t>(address | 1), length,
                               speed_};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    // Only command, index and address | 1 are matched, since the count in byte 3 may differ from
    // the length asked for.
    aErr err = _exchange(request, sizeof request, request, 3, reply, &replyLength);
    if (err != aErrNone) {
        return err;
    }
    const uint8_t count = reply[3];
    // For example, a request for 4 bytes answered with count 4 needs a reply of at least 9 bytes;
    // the data are bytes 5 to 8.
    if (count > length || sDATA_AT + count > replyLength) {
        return aErrPacket;
    }
    if (count > 0) {
        memcpy(buffer, reply + sDATA_AT, count);
    }
    return aErrNone;
}

aErr I2CClass::setPullup(bool on) {
    const uint8_t request[] = {cmdI2C, getIndex(), aI2C_PULLUP_ADDRESS,
                               static_cast<uint8_t>(on ? 1 : 0)};
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    // The pull-up reply is matched on command, index and the pull-up address; its fourth byte is
    // not checked.
    return _exchange(request, sizeof request, request, 3, reply, &replyLength);
}

aErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > aI2C_MAX_SPEED) {
        return aErrParam;
    }
    speed_ = speed;
    return aErrNone;
}

uint8_t I2CClass::getSpeed() const {
    return speed_;
}

} // namespace Kestrane::Quorbital
