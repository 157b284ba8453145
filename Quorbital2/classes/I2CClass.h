// I2CClass: the I2C bus entity of a module (command cmdI2C), as a router
// module has it for the modules on its bus. Its packets are not UEI packets:
//
//   write    [8, index, address, length, speed, bytes...]
//            -> [8, index, address, 0, status]
//   read     [8, index, address | 1, length, speed]
//            -> [8, index, address | 1, count, status, bytes...]
//   pull-up  [8, index, 1, on]  -> [8, index, 1, x, status]
//
// A reply is taken from any source address by its leading bytes, within
// aLINK_REPLY_TIMEOUT_MS. A status with bit 7 set is an error: its low 7
// bits are the aErr code. What the speed values 0..3 select and what a
// status means beyond bit 7 is the firmware's; they are passed through.
#ifndef QB_I2CCLASS_H
#define QB_I2CCLASS_H

#include "Entity.h"

#include <cstdint>

namespace Kestrane::Quorbital {

// Most bytes one read or write carries.
constexpr uint8_t aI2C_MAX_LENGTH = 23;
// Highest speed setting.
constexpr uint8_t aI2C_MAX_SPEED = 3;
// Bus address of a pull-up request.
constexpr uint8_t aI2C_PULLUP_ADDRESS = 1;
// Status bit of an error.
constexpr uint8_t aI2C_STATUS_ERROR = 0x80;

class I2CClass : public EntityClass {
public:
    I2CClass() = default;
    ~I2CClass() override;

    // Binds command cmdI2C and the index; the speed goes back to 0.
    aErr init(Module* module, uint8_t index);

    // Writes `length` (at most 23, else aErrSize without sending) bytes to
    // the device at the (even) bus address.
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    // Reads up to `length` (at most 23) bytes from the device into
    // `buffer`; a reply claiming more bytes than it carries or than were
    // asked for answers aErrPacket.
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr setPullup(bool on);
    // Stores the speed (0..3, else aErrParam) for later requests.
    aErr setSpeed(uint8_t speed);
    uint8_t getSpeed() const;

private:
    // Sends the request ([8, ...]) and awaits the reply beginning with the
    // `match` bytes of `pattern`; answers the status's code. The reply's
    // data go to `reply` (room for 28 bytes), its length to *replyLength.
    aErr _exchange(const uint8_t* request, uint8_t length, const uint8_t* pattern, uint8_t match,
                   uint8_t* reply, uint8_t* replyLength);

    uint8_t speed_ = 0;
};

} // namespace Kestrane::Quorbital

#endif
