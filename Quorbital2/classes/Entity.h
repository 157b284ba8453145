// EntityClass: one entity of a module, a command code (the entity class)
// and an index, whose numbered options are read, set and called through
// UEI requests over the module's Link.
//
// Requests carry the option with 0x40 (get) or 0x80 (set, call) and the
// index with 0x20; replies are matched on module address, command, option
// (the plain option for a get, option | 0xC0 for the acknowledgement of a
// set or call) and index, within aLINK_REPLY_TIMEOUT_MS. A module's error
// reply answers the module's own code.
//
// Every operation answers aErrResource for an entity without a module or a
// module without a link, and aErrParam for a missing output. Entities hold
// no lock: two threads must not run the same operation on one entity at
// the same time.
#ifndef QB_ENTITY_H
#define QB_ENTITY_H

#include "Link.h"
#include "Module.h"
#include "aError.h"
#include "aUEI.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace Kestrane::Quorbital {

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // Binds the entity to a module (not owned; it must outlive the entity).
    aErr init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // The Link's raw packets with the module's address filled in.
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* pattern, uint8_t* length, uint8_t* buffer);

    // A get: a fresh or stale streamed value when the option streams
    // (aErrNone or aErrStreamStale, value.intValue with valueType ueiInt),
    // else the module's reply decoded into *record. The caller sets
    // valueType: ueiVoid for a plain get, ueiByte with the sub-index in
    // value.byteValue for a get with sub-index.
    aErr getUEI(uint8_t option, uei* record);
    // A set of the record's value (any valueType, a byte array included),
    // awaiting the acknowledgement.
    aErr setUEI(uint8_t option, uei* record);
    // A set with a sub-index before a value of 0, 1, 2 or 4 bytes.
    aErr setUEI(uint8_t option, uint8_t subIndex, uei* record);
    // A set with no value.
    aErr callUEI(uint8_t option);

    // Typed gets. A reply without a value of 1, 2 or 4 bytes answers
    // aErrPacket; a value is cut to the width asked for.
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subIndex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subIndex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subIndex, uint32_t* value);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subIndex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subIndex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subIndex, uint32_t value);
    // A byte array, in packets of up to 24 bytes.
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
    // Reads a byte array into `buffer` (capacity > 0), *received counting
    // the bytes. aErrMemory, with the bytes that fitted in the buffer, when
    // a packet does not fit; packets arrive in sequence order (others stay
    // queued), at most 128 of them.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);
    // Turns a byte count into a count of units of unitSize bytes;
    // aErrMemory when it is not a multiple.
    aErr getUEIBytesCheck(size_t* count, size_t unitSize);

    // Waits for a value the module sends by itself, sending nothing. The
    // third argument does not change the wait.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    // Discards the received replies for this option byte (as on the wire).
    aErr drainUEI(uint8_t option);

    // Value streams of this entity: every option, or one option with a
    // callback; the entity's entries with their last values.
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, aStreamCallback callback,
                                void* reference);
    aErr getStreamStatus(std::map<uint64_t, uint32_t>* status);

protected:
    // The module bound by init, or null.
    Module* getModule() const;

private:
    struct Impl;
    Impl* impl_;
};

} // namespace Kestrane::Quorbital

#endif
