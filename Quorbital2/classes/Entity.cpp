/*
 * Drives one entity of a module over the module's Link: each operation resolves the link and
 * address through Impl::target, builds a UEI request from the entity's command and index, sends
 * it, and waits for the matching reply or acknowledgement. Gets try the Link's stream cache first
 * and go to the module only when no stream entry exists for the key. Typed gets and sets pass
 * through Impl::getNumber and Impl::setNumber into getUEI and setUEI. Byte arrays are sent by the
 * Link in chunks and read back packet by packet through sUEIBytesFilter. Impl holds the module,
 * command and index that init stores; until init succeeds, every operation that reaches the Link
 * answers aErrResource.
 */
#include "Entity.h"

#include <cstring>

namespace Kestrane::Quorbital {

namespace {

// Packets of one byte-array transfer: sequence numbers have 7 bits.
constexpr unsigned sMAX_BYTES_PACKETS = 128;

// A reply's numeric value, whatever its width; false without one.
bool sNumber(const uei& record, uint32_t* value) {
    // Only the three numeric widths carry a value. ueiVoid, ueiBytes and the -1 marker that getUEI
    // and awaitUEI32Val preset all fall to default, so the caller can answer aErrPacket.
    switch (record.valueType) {
    case ueiByte:
        *value = record.value.byteValue;
        return true;
    case ueiShort:
        *value = record.value.shortValue;
        return true;
    case ueiInt:
        *value = record.value.intValue;
        return true;
    default:
        return false;
    }
}

// The code of an error reply (index bit 7); one without a code is unknown.
aErr sErrorCode(const uei& record) {
    // The code byte sits where a byte value would, because both reply filters store data byte 3 of
    // an error reply there. Mapping aErrNone to aErrUnknown keeps an error reply carrying 0 from
    // reading as success.
    const aErr code = static_cast<aErr>(record.value.byteValue);
    return code == aErrNone ? aErrUnknown : code;
}

// Replies of a byte-array get: the expected sequence number next (error
// replies whatever their last byte). A chunk that fits is copied to the
// buffer at *bytesReceived; one that does not is taken without being copied
// and the record's valueType turns ueiVoid.
int sUEIBytesFilter(const aPacket* packet, void* reference) {
    uei* record = static_cast<uei*>(reference);
    const uint8_t* d = packet->data;
    // Four bytes is the minimum: three header bytes plus the trailing sequence byte. The index is
    // compared without its flag bits, so the reply's request or error flags do not block a match.
    if (packet->address != record->moduleAddress || packet->length < 4 || d[0] != record->command ||
        d[1] != record->option || (d[2] & ueiIndexMask) != record->index) {
        return 0;
    }
    // An error reply is taken whatever its sequence byte. Its full index byte, error bit included,
    // is kept so getUEIBytes can test the bit, and data byte 3 holds the code.
    if (d[2] & ueiIndexError) {
        record->index = d[2];
        record->value.byteValue = d[3];
        return 1;
    }
    const uint8_t last = d[packet->length - 1];
    // A data reply out of sequence is not claimed and stays queued. For example, packet 2 arriving
    // while sequence 1 is expected waits for a later call.
    if ((last & ueiBytesSequenceMask) != record->sequence) {
        return 0;
    }
    record->more = (last & ueiBytesContinue) ? 1 : 0;
    // The payload is everything between the three header bytes and the final sequence byte. A
    // 10-byte packet carries 6 bytes, data[3] to data[8].
    const size_t chunk = packet->length - 4u;
    // An overflowing chunk is still claimed so it leaves the queue. *bytesReceived and the
    // sequence stay unchanged, and getUEIBytes reads the ueiVoid as aErrMemory.
    if (*record->bytesReceived + chunk > record->bytesSize) {
        record->valueType = ueiVoid;
        return 1;
    }
    memcpy(record->value.bytes + *record->bytesReceived, d + 3, chunk);
    *record->bytesReceived += chunk;
    // Only a chunk that was accepted and copied advances the expected sequence number.
    record->sequence++;
    return 1;
}

} // namespace

// Per-entity state behind the pimpl pointer. owner lets getNumber and setNumber call back into the
// public getUEI and setUEI.
struct EntityClass::Impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    // The module's link and address for a request.
    aErr target(Link** link, uint8_t* address) const {
        // A module whose link is gone answers aErrResource, the same as an entity init never
        // bound.
        if (module == nullptr || module->getLink() == nullptr) {
            return aErrResource;
        }
        *link = module->getLink();
        *address = module->getModuleAddress();
        return aErrNone;
    }

    uei request(uint8_t address, uint8_t option) const {
        uei record{};
        record.moduleAddress = address;
        record.command = command;
        record.option = option;
        // The request flag is OR-ed into the index here; callers add the get or set flag to the
        // option themselves.
        record.index = static_cast<uint8_t>(index | ueiIndexRequest);
        return record;
    }

    // Sends a set (request already made) and awaits its acknowledgement.
    aErr acknowledged(Link* link, uint8_t address, uint8_t option) const {
        uei reply{};
        // The acknowledgement of a set or call carries the option with both the set and get flags.
        // That keeps it apart from a get reply, which carries the plain option.
        aErr err = link->receiveUEI(address, command,
                                    static_cast<uint8_t>(option | ueiOptionSet | ueiOptionGet),
                                    index, &reply);
        if (err != aErrNone) {
            return err;
        }
        // A plain acknowledgement decodes as ueiVoid and is success; only the error bit in the
        // reply's index turns it into the module's code.
        return (reply.index & ueiIndexError) ? sErrorCode(reply) : aErrNone;
    }

    // A get of any width into *value.
    aErr getNumber(uint8_t option, bool withSubIndex, uint8_t subIndex, uint32_t* value);
    aErr setNumber(uint8_t option, bool withSubIndex, uint8_t subIndex, ueiValueType type,
                   uint32_t value);
};

// module stays null until init, so calls on an unbound entity fail in target rather than touching
// a link.
EntityClass::EntityClass() : impl_(new Impl{this}) {}

EntityClass::~EntityClass() {
    delete impl_;
}

aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    // An index above ueiIndexMask would overlap the flag bits that share the index byte on the
    // wire.
    if (module == nullptr || index > ueiIndexMask) {
        return aErrParam;
    }
    impl_->module = module;
    impl_->command = command;
    impl_->index = index;
    return aErrNone;
}

uint8_t EntityClass::getIndex() const {
    return impl_->index;
}

Module* EntityClass::getModule() const {
    return impl_->module;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    // Only the module address is filled in; the command and bytes go to Link::sendPacket
    // unchanged.
    return err != aErrNone ? err : link->sendPacket(address, command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* pattern, uint8_t* length, uint8_t* buffer) {
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    // Link::receivePacket reads *length as the pattern length and replaces it with the length of
    // the packet it received.
    return err != aErrNone ? err : link->receivePacket(address, pattern, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* record) {
    if (record == nullptr) {
        return aErrParam;
    }
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    if (err != aErrNone) {
        return err;
    }
    // The caller's valueType chooses the form of the get. Any type other than ueiByte is treated
    // as a plain get with sub-index 0.
    const bool withSubIndex = record->valueType == ueiByte;
    const uint8_t subIndex = withSubIndex ? record->value.byteValue : 0;
    uint32_t streamed = 0;
    // A streamed option is answered from the Link's cache without any traffic. The cache key
    // includes the sub-index, which is 0 for a plain get.
    err = link->getStreamValue(address, impl_->command, option, impl_->index, subIndex, &streamed);
    // aErrNotFound means no cache entry for this key, for example before the stream's first sample
    // arrived, so the value is requested from the module. Every other result (fresh, stale or a
    // failure) ends the call here.
    if (err != aErrNotFound) {
        if (err == aErrNone || err == aErrStreamStale) {
            record->valueType = ueiInt;
            record->value.intValue = streamed;
        }
        return err;
    }
    // The get flag goes on the request only; the reply is matched below on the plain option.
    uei request = impl_->request(address, static_cast<uint8_t>(option | ueiOptionGet));
    request.valueType = withSubIndex ? ueiByte : ueiVoid;
    request.value.byteValue = subIndex;
    err = link->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply{};
    reply.valueType = -1; // stays so for a value of another length
    err = link->receiveUEI(address, impl_->command, option, impl_->index, &reply);
    if (err != aErrNone) {
        return err;
    }
    if (reply.index & ueiIndexError) {
        return sErrorCode(reply);
    }
    // sUEIFilter claimed a reply whose data length it does not decode (not 3, 4, 5 or 7 bytes), so
    // there is no value to hand back.
    if (reply.valueType == -1) {
        return aErrPacket;
    }
    // The caller's record is overwritten with the reply, so a get answered without a value leaves
    // valueType ueiVoid.
    record->valueType = reply.valueType;
    record->value = reply.value;
    return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, uei* record) {
    if (record == nullptr) {
        return aErrParam;
    }
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    if (err != aErrNone) {
        return err;
    }
    // The record is copied, so the caller's addressing fields stay untouched. Its valueType and
    // value, a byte array included, go out as given.
    uei request = *record;
    request.moduleAddress = address;
    request.command = impl_->command;
    request.option = static_cast<uint8_t>(option | ueiOptionSet);
    request.index = static_cast<uint8_t>(impl_->index | ueiIndexRequest);
    err = link->sendUEI(request);
    // The acknowledgement is awaited only after the whole request, every chunk of a byte array
    // included, has been sent.
    return err != aErrNone ? err : impl_->acknowledged(link, address, option);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subIndex, uei* record) {
    if (record == nullptr) {
        return aErrParam;
    }
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    if (err != aErrNone) {
        return err;
    }
    uei request = *record;
    request.moduleAddress = address;
    request.command = impl_->command;
    request.option = static_cast<uint8_t>(option | ueiOptionSet);
    request.index = static_cast<uint8_t>(impl_->index | ueiIndexRequest);
    // In the sub-index form, Link writes the sub-index byte before the value and refuses ueiBytes
    // with aErrParam.
    err = link->sendUEI(request, subIndex);
    return err != aErrNone ? err : impl_->acknowledged(link, address, option);
}

aErr EntityClass::callUEI(uint8_t option) {
    // A call is a set with no value: one three-byte packet followed by the usual acknowledgement.
    uei record{};
    record.valueType = ueiVoid;
    return setUEI(option, &record);
}

aErr EntityClass::Impl::getNumber(uint8_t option, bool withSubIndex, uint8_t subIndex,
                                  uint32_t* value) {
    uei record{};
    // The sub-index travels the way getUEI expects it: valueType ueiByte with the sub-index in
    // byteValue.
    record.valueType = withSubIndex ? ueiByte : ueiVoid;
    record.value.byteValue = subIndex;
    aErr err = owner->getUEI(option, &record);
    // A stale stream value still counts as a value; its code is passed on to the typed getter.
    if (err != aErrNone && err != aErrStreamStale) {
        return err;
    }
    // For example, a reply of three data bytes decodes as ueiVoid, so sNumber fails and the typed
    // get answers aErrPacket.
    return sNumber(record, value) ? err : aErrPacket;
}

aErr EntityClass::Impl::setNumber(uint8_t option, bool withSubIndex, uint8_t subIndex,
                                  ueiValueType type, uint32_t value) {
    uei record{};
    record.valueType = type;
    // The value is cut to the chosen width; with ueiShort, 0x12345 goes out as 0x2345. Any type
    // other than byte or short is sent as a 32-bit int.
    switch (type) {
    case ueiByte:
        record.value.byteValue = static_cast<uint8_t>(value);
        break;
    case ueiShort:
        record.value.shortValue = static_cast<uint16_t>(value);
        break;
    default:
        record.value.intValue = value;
        break;
    }
    return withSubIndex ? owner->setUEI(option, subIndex, &record) : owner->setUEI(option, &record);
}

namespace {

template <typename T>
aErr sStore(aErr err, uint32_t number, T* value) {
    // The output changes only when a value arrived, fresh or stale, and is narrowed to T: 0x1234
    // read through getUEI8 gives 0x34.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<T>(number);
    }
    return err;
}

} // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t number = 0;
    // The reply may be of any width; sStore narrows it to the caller's type. The same holds for
    // each typed get below.
    const aErr err = impl_->getNumber(option, false, 0, &number);
    return sStore(err, number, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t number = 0;
    const aErr err = impl_->getNumber(option, false, 0, &number);
    return sStore(err, number, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t number = 0;
    const aErr err = impl_->getNumber(option, false, 0, &number);
    return sStore(err, number, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subIndex, uint8_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t number = 0;
    // Passing true makes getUEI send the sub-index, or look it up in the stream cache.
    const aErr err = impl_->getNumber(option, true, subIndex, &number);
    return sStore(err, number, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subIndex, uint16_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t number = 0;
    const aErr err = impl_->getNumber(option, true, subIndex, &number);
    return sStore(err, number, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subIndex, uint32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t number = 0;
    const aErr err = impl_->getNumber(option, true, subIndex, &number);
    return sStore(err, number, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    // setNumber sends a one-byte value. The 16- and 32-bit setters below differ only in valueType.
    return impl_->setNumber(option, false, 0, ueiByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return impl_->setNumber(option, false, 0, ueiShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return impl_->setNumber(option, false, 0, ueiInt, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subIndex, uint8_t value) {
    // The sub-index setters go through the sub-index overload of setUEI.
    return impl_->setNumber(option, true, subIndex, ueiByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subIndex, uint16_t value) {
    return impl_->setNumber(option, true, subIndex, ueiShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subIndex, uint32_t value) {
    return impl_->setNumber(option, true, subIndex, ueiInt, value);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    // A null pointer with length 0 is accepted; the Link then sends one packet with no payload.
    if (data == nullptr && length > 0) {
        return aErrParam;
    }
    uei record{};
    record.valueType = ueiBytes;
    record.value.bytes = const_cast<uint8_t*>(data); // only read by a send
    // bytesSize is the whole length; the Link splits it into sequence-numbered chunks.
    record.bytesSize = length;
    return setUEI(option, &record);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
    // capacity 0 is refused before anything is sent.
    if (buffer == nullptr || received == nullptr || capacity == 0) {
        return aErrParam;
    }
    *received = 0;
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    if (err != aErrNone) {
        return err;
    }
    // The get carries no value; the reply arrives as a series of sequence-numbered packets.
    uei request = impl_->request(address, static_cast<uint8_t>(option | ueiOptionGet));
    request.valueType = ueiVoid;
    err = link->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    // The record doubles as the filter's state across every receiveUEI call: destination buffer,
    // capacity, a pointer to the caller's count, and the expected sequence.
    uei record{};
    record.value.bytes = buffer;
    record.bytesSize = capacity;
    record.bytesReceived = received;
    record.sequence = 0;
    for (unsigned packets = 0; packets < sMAX_BYTES_PACKETS; packets++) {
        // valueType is reset each round because the filter turns it to ueiVoid when a chunk does
        // not fit.
        record.valueType = ueiBytes;
        // receiveUEI rewrites the record's address, command, option and index before each wait, so
        // the plain option and the entity's index are what the filter matches.
        err = link->receiveUEI(address, impl_->command, option, impl_->index, &record,
                               sUEIBytesFilter);
        if (err != aErrNone) {
            return err;
        }
        if (record.index & ueiIndexError) {
            return sErrorCode(record);
        }
        // The bytes that fitted stay in the buffer and *received counts them.
        if (record.valueType != ueiBytes) {
            return aErrMemory;
        }
        // The last packet has its continue bit clear; packets flagged 1, 1, 0 end the transfer
        // after the third.
        if (!record.more) {
            return aErrNone;
        }
    }
    return aErrOverrun; // more packets than sequence numbers
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (count == nullptr || unitSize == 0) {
        return aErrParam;
    }
    // For example, 12 bytes with unitSize 4 become 3 units, while 10 bytes answer aErrMemory and
    // leave *count unchanged.
    if (*count % unitSize != 0) {
        return aErrMemory;
    }
    *count /= unitSize;
    return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused) {
    (void)unused;
    if (value == nullptr) {
        return aErrParam;
    }
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    if (err != aErrNone) {
        return err;
    }
    // Nothing is sent: the first reply queued or arriving within the reply timeout that matches
    // the plain option and this index is taken.
    uei reply{};
    // The -1 marker survives only for a reply of an undecoded length, which sNumber then rejects.
    reply.valueType = -1;
    err = link->receiveUEI(address, impl_->command, option, impl_->index, &reply);
    if (err != aErrNone) {
        return err;
    }
    if (reply.index & ueiIndexError) {
        return sErrorCode(reply);
    }
    uint32_t number = 0;
    if (!sNumber(reply, &number)) {
        return aErrPacket;
    }
    *value = number;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    // The option is matched exactly, flags included. Draining set acknowledgements therefore needs
    // the option with both set and get flags.
    return err != aErrNone
               ? err
               : link->dropMatchingUEIPackets(address, impl_->command, option, impl_->index);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    // aSTREAM_ANY as the option makes one registration covering every option of this command and
    // index, with no callback attached.
    return err != aErrNone
               ? err
               : link->enableStream(address, impl_->command, aSTREAM_ANY, impl_->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, aStreamCallback callback,
                                         void* reference) {
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    // The callback runs on the Link's callback thread for each sample of this option, or is
    // removed when enable is false.
    return err != aErrNone
               ? err
               : link->registerStreamCallback(address, impl_->command, option, impl_->index, enable,
                                              callback, reference);
}

aErr EntityClass::getStreamStatus(std::map<uint64_t, uint32_t>* status) {
    if (status == nullptr) {
        return aErrParam;
    }
    Link* link;
    uint8_t address;
    aErr err = impl_->target(&link, &address);
    // The map lists this entity's entries for every sub-index, including entries derived from
    // samples, each with its last value.
    return err != aErrNone
               ? err
               : link->getStreamStatus(address, impl_->command, aSTREAM_ANY, impl_->index, status);
}

} // namespace Kestrane::Quorbital
