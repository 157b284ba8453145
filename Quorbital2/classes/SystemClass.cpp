/*
 * Gives the cmdSYSTEM entity at one index its typed accessors. init hands the module, cmdSYSTEM
 * and the index to EntityClass::init, and every other method maps one system option onto an
 * EntityClass helper for 8-bit, 32-bit, call or byte-array values. Signed readings are fetched as
 * unsigned 32-bit words and reinterpreted, with a value delivered on aErrNone and on
 * aErrStreamStale alike. The byte-array methods convert between host data, either words or a
 * string, and the bytes the transfer carries.
 */
#include "SystemClass.h"

#include <cstring>
#include <vector>

namespace Kestrane::Quorbital {

SystemClass::~SystemClass() = default;

aErr SystemClass::init(Module* module, uint8_t index) {
    return EntityClass::init(module, cmdSYSTEM, index);
}

aErr SystemClass::getModule(uint8_t* value) {
    return getUEI8(sysOptionModule, value);
}

aErr SystemClass::getRouter(uint8_t* value) {
    return getUEI8(sysOptionRouter, value);
}

aErr SystemClass::setRouter(uint8_t value) {
    return setUEI8(sysOptionRouter, value);
}

aErr SystemClass::getHBInterval(uint8_t* value) {
    return getUEI8(sysOptionHBInterval, value);
}

aErr SystemClass::setHBInterval(uint8_t value) {
    return setUEI8(sysOptionHBInterval, value);
}

aErr SystemClass::getLED(uint8_t* value) {
    return getUEI8(sysOptionLED, value);
}

aErr SystemClass::setLED(uint8_t value) {
    // Any nonzero value is sent as 1, so 200 sets the LED option to 1 rather than passing 200
    // through.
    return setUEI8(sysOptionLED, value != 0 ? 1 : 0);
}

aErr SystemClass::getBootSlot(uint8_t* value) {
    return getUEI8(sysOptionBootSlot, value);
}

aErr SystemClass::setBootSlot(uint8_t value) {
    return setUEI8(sysOptionBootSlot, value);
}

aErr SystemClass::getVersion(uint32_t* value) {
    return getUEI32(sysOptionVersion, value);
}

aErr SystemClass::getModel(uint8_t* value) {
    return getUEI8(sysOptionModel, value);
}

aErr SystemClass::getSerialNumber(uint32_t* value) {
    return getUEI32(sysOptionSerialNumber, value);
}

aErr SystemClass::save() {
    return callUEI(sysOptionSave);
}

aErr SystemClass::reset() {
    return callUEI(sysOptionReset);
}

aErr SystemClass::getInputVoltage(uint32_t* value) {
    return getUEI32(sysOptionInputVoltage, value);
}

aErr SystemClass::getModuleHardwareOffset(uint8_t* value) {
    return getUEI8(sysOptionModuleHardwareOffset, value);
}

aErr SystemClass::getModuleBaseAddress(uint8_t* value) {
    return getUEI8(sysOptionModuleBaseAddress, value);
}

aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) {
    return getUEI8(sysOptionModuleSoftwareOffset, value);
}

aErr SystemClass::setModuleSoftwareOffset(uint8_t value) {
    return setUEI8(sysOptionModuleSoftwareOffset, value);
}

aErr SystemClass::getRouterAddressSetting(uint8_t* value) {
    return getUEI8(sysOptionRouterAddressSetting, value);
}

// Sends value as an 8-bit set of sysOptionRouteToMe; this class has no matching getter for it.
aErr SystemClass::routeToMe(uint8_t value) {
    return setUEI8(sysOptionRouteToMe, value);
}

aErr SystemClass::getInputCurrent(uint32_t* value) {
    return getUEI32(sysOptionInputCurrent, value);
}

aErr SystemClass::getUptime(uint32_t* value) {
    return getUEI32(sysOptionUptime, value);
}

aErr SystemClass::getMaximumTemperature(int32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    aErr err = getUEI32(sysOptionMaximumTemperature, &raw);
    // aErrStreamStale still brings a value, so it is copied as on success, while any other error
    // leaves *value untouched. The bits are reinterpreted, so a raw 0xFFFFFFF6 reads as -10.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(raw);
    }
    return err;
}

aErr SystemClass::logEvents() {
    return callUEI(sysOptionLogEvents);
}

aErr SystemClass::getUnregulatedVoltage(int32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    aErr err = getUEI32(sysOptionUnregulatedVoltage, &raw);
    // Same conversion as getMaximumTemperature: a raw 0x80000000 becomes the most negative
    // int32_t.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(raw);
    }
    return err;
}

aErr SystemClass::getUnregulatedCurrent(int32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    aErr err = getUEI32(sysOptionUnregulatedCurrent, &raw);
    // Same stale-or-success rule as above; a raw 0xFFFFFFFF reads as -1.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(raw);
    }
    return err;
}

aErr SystemClass::getTemperature(int32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    aErr err = getUEI32(sysOptionTemperature, &raw);
    // The output is written only for aErrNone or aErrStreamStale, reinterpreting the unsigned word
    // as signed.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(raw);
    }
    return err;
}

aErr SystemClass::getMinimumTemperature(int32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    uint32_t raw = 0;
    aErr err = getUEI32(sysOptionMinimumTemperature, &raw);
    // As for the maximum, a stale value still reaches the caller, reinterpreted as signed.
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<int32_t>(raw);
    }
    return err;
}

aErr SystemClass::getInputPowerSource(uint8_t* value) {
    return getUEI8(sysOptionInputPowerSource, value);
}

aErr SystemClass::getInputPowerBehavior(uint8_t* value) {
    return getUEI8(sysOptionInputPowerBehavior, value);
}

aErr SystemClass::setInputPowerBehavior(uint8_t value) {
    return setUEI8(sysOptionInputPowerBehavior, value);
}

aErr SystemClass::getPowerLimit(uint32_t* value) {
    return getUEI32(sysOptionPowerLimit, value);
}

aErr SystemClass::getPowerLimitMax(uint32_t* value) {
    return getUEI32(sysOptionPowerLimitMax, value);
}

aErr SystemClass::setPowerLimitMax(uint32_t value) {
    return setUEI32(sysOptionPowerLimitMax, value);
}

aErr SystemClass::getPowerLimitState(uint32_t* value) {
    return getUEI32(sysOptionPowerLimitState, value);
}

aErr SystemClass::resetEntityToFactoryDefaults() {
    return callUEI(sysOptionResetEntityToFactoryDefaults);
}

aErr SystemClass::resetDeviceToFactoryDefaults() {
    return callUEI(sysOptionResetDeviceToFactoryDefaults);
}

aErr SystemClass::getLinkInterface(uint8_t* value) {
    return getUEI8(sysOptionLinkInterface, value);
}

aErr SystemClass::setLinkInterface(uint8_t value) {
    return setUEI8(sysOptionLinkInterface, value);
}

aErr SystemClass::getHardwareVersion(uint32_t* value) {
    return getUEI32(sysOptionHardwareVersion, value);
}

aErr SystemClass::getErrors(uint32_t* value) {
    return getUEI32(sysOptionErrors, value);
}

aErr SystemClass::getLEDMaxBrightness(uint8_t* value) {
    return getUEI8(sysOptionLEDMaxBrightness, value);
}

aErr SystemClass::setLEDMaxBrightness(uint8_t value) {
    return setUEI8(sysOptionLEDMaxBrightness, value);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
    // capacity counts 32-bit words, not bytes; the transfer may take capacity * 4 bytes, so
    // capacity 8 allows 32.
    if (words == nullptr || count == nullptr || capacity == 0) {
        return aErrParam;
    }
    *count = 0;
    size_t received = 0;
    aErr err = getUEIBytes(sysOptionInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                           capacity * sizeof(uint32_t), &received);
    // *count was zeroed first, so it stays 0 after any failed transfer or check.
    if (err != aErrNone) {
        return err;
    }
    // The byte count goes through getUEIBytesCheck with the word size. Whatever it leaves in
    // received is then both the length given to aUEI_ModifyIntBuffer and the count reported.
    err = getUEIBytesCheck(&received, sizeof(uint32_t));
    if (err != aErrNone) {
        return err;
    }
    aUEI_ModifyIntBuffer(words, received);
    *count = received;
    return aErrNone;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
    // A null array is allowed only with count 0, which sends an empty byte array.
    if (words == nullptr && count > 0) {
        return aErrParam;
    }
    std::vector<uint8_t> bytes(count * sizeof(uint32_t));
    for (size_t i = 0; i < count; i++) {
        // Each word fills its own 4-byte slot through aUEI_StoreInt, so word i starts at byte 4 *
        // i.
        aUEI_StoreInt(bytes.data() + i * sizeof(uint32_t), words[i]);
    }
    return setUEIBytes(sysOptionInputPowerBehaviorConfig, bytes.data(), bytes.size());
}

aErr SystemClass::getName(char* name, size_t size) {
    // At least 2 bytes are needed: one character plus the terminator.
    if (name == nullptr || size < 2) {
        return aErrParam;
    }
    size_t received = 0;
    // Only size - 1 bytes are asked for, keeping the last byte for the terminator; size 16 reads
    // at most 15 characters.
    aErr err = getUEIBytes(sysOptionName, reinterpret_cast<uint8_t*>(name), size - 1, &received);
    // The string is closed even when err reports a failure; if getUEIBytes leaves received at 0,
    // the name comes back empty.
    name[received] = '\0';
    return err;
}

aErr SystemClass::setName(const char* name) {
    if (name == nullptr) {
        return aErrParam;
    }
    // The name is sent as its strlen bytes without the terminator; an empty name sends zero bytes.
    return setUEIBytes(sysOptionName, reinterpret_cast<const uint8_t*>(name), strlen(name));
}

} // namespace Kestrane::Quorbital
