// SystemClass: the system entity of a module (command cmdSYSTEM), one
// operation per option. Each is one get, set or call of its option through
// EntityClass; option 39 (one 32-bit word of the chip's unique identifier,
// sub-index 0..3) is read with getUEI32(sysOptionUniqueIdentifier, word, &value).
#ifndef QB_SYSTEMCLASS_H
#define QB_SYSTEMCLASS_H

#include "Entity.h"

#include <cstddef>
#include <cstdint>

namespace Kestrane::Quorbital {

// Options of the system entity.
constexpr uint8_t sysOptionModule = 1;
constexpr uint8_t sysOptionRouter = 2;
constexpr uint8_t sysOptionHBInterval = 3;
constexpr uint8_t sysOptionLED = 4;
constexpr uint8_t sysOptionBootSlot = 6;
constexpr uint8_t sysOptionVersion = 7;
constexpr uint8_t sysOptionModel = 8;
constexpr uint8_t sysOptionSerialNumber = 9;
constexpr uint8_t sysOptionSave = 10;
constexpr uint8_t sysOptionReset = 11;
constexpr uint8_t sysOptionInputVoltage = 12;
constexpr uint8_t sysOptionModuleHardwareOffset = 13;
constexpr uint8_t sysOptionModuleBaseAddress = 14;
constexpr uint8_t sysOptionModuleSoftwareOffset = 15;
constexpr uint8_t sysOptionRouterAddressSetting = 16;
constexpr uint8_t sysOptionRouteToMe = 20;
constexpr uint8_t sysOptionInputCurrent = 21;
constexpr uint8_t sysOptionUptime = 22;
constexpr uint8_t sysOptionMaximumTemperature = 23;
constexpr uint8_t sysOptionLogEvents = 24;
constexpr uint8_t sysOptionUnregulatedVoltage = 25;
constexpr uint8_t sysOptionUnregulatedCurrent = 26;
constexpr uint8_t sysOptionTemperature = 27;
constexpr uint8_t sysOptionMinimumTemperature = 28;
constexpr uint8_t sysOptionInputPowerSource = 29;
constexpr uint8_t sysOptionInputPowerBehavior = 30;
constexpr uint8_t sysOptionInputPowerBehaviorConfig = 31;
constexpr uint8_t sysOptionName = 32;
constexpr uint8_t sysOptionPowerLimit = 33;
constexpr uint8_t sysOptionPowerLimitMax = 34;
constexpr uint8_t sysOptionPowerLimitState = 35;
constexpr uint8_t sysOptionResetEntityToFactoryDefaults = 36;
constexpr uint8_t sysOptionResetDeviceToFactoryDefaults = 37;
constexpr uint8_t sysOptionLinkInterface = 38;
constexpr uint8_t sysOptionUniqueIdentifier = 39;
constexpr uint8_t sysOptionHardwareVersion = 40;
constexpr uint8_t sysOptionErrors = 41;
constexpr uint8_t sysOptionLEDMaxBrightness = 42;

class SystemClass : public EntityClass {
public:
    SystemClass() = default;
    ~SystemClass() override;

    // Binds command cmdSYSTEM and the index to the module.
    aErr init(Module* module, uint8_t index);

    // Option 1: module address.
    aErr getModule(uint8_t* value);
    // Option 2: router address.
    aErr getRouter(uint8_t* value);
    aErr setRouter(uint8_t value);
    // Option 3: heartbeat interval.
    aErr getHBInterval(uint8_t* value);
    aErr setHBInterval(uint8_t value);
    // Option 4: LED state; a set sends 1 for any non-zero value.
    aErr getLED(uint8_t* value);
    aErr setLED(uint8_t value);
    // Option 6: boot slot.
    aErr getBootSlot(uint8_t* value);
    aErr setBootSlot(uint8_t value);
    // Option 7: packed firmware version.
    aErr getVersion(uint32_t* value);
    // Option 8: model number.
    aErr getModel(uint8_t* value);
    // Option 9: serial number.
    aErr getSerialNumber(uint32_t* value);
    // Option 10: saves the settings.
    aErr save();
    // Option 11: restarts the module.
    aErr reset();
    // Option 12: input voltage.
    aErr getInputVoltage(uint32_t* value);
    // Option 13: hardware address offset.
    aErr getModuleHardwareOffset(uint8_t* value);
    // Option 14: base address.
    aErr getModuleBaseAddress(uint8_t* value);
    // Option 15: software address offset.
    aErr getModuleSoftwareOffset(uint8_t* value);
    aErr setModuleSoftwareOffset(uint8_t value);
    // Option 16: router address setting.
    aErr getRouterAddressSetting(uint8_t* value);
    // Option 20: route the network traffic to this host (1) or not (0).
    aErr routeToMe(uint8_t value);
    // Option 21: input current.
    aErr getInputCurrent(uint32_t* value);
    // Option 22: uptime.
    aErr getUptime(uint32_t* value);
    // Option 23: highest temperature.
    aErr getMaximumTemperature(int32_t* value);
    // Option 24: logs the events.
    aErr logEvents();
    // Option 25: unregulated voltage.
    aErr getUnregulatedVoltage(int32_t* value);
    // Option 26: unregulated current.
    aErr getUnregulatedCurrent(int32_t* value);
    // Option 27: temperature.
    aErr getTemperature(int32_t* value);
    // Option 28: lowest temperature.
    aErr getMinimumTemperature(int32_t* value);
    // Option 29: input power source.
    aErr getInputPowerSource(uint8_t* value);
    // Option 30: input power behaviour.
    aErr getInputPowerBehavior(uint8_t* value);
    aErr setInputPowerBehavior(uint8_t value);
    // Option 33: power limit.
    aErr getPowerLimit(uint32_t* value);
    // Option 34: highest power limit.
    aErr getPowerLimitMax(uint32_t* value);
    aErr setPowerLimitMax(uint32_t value);
    // Option 35: power limit state.
    aErr getPowerLimitState(uint32_t* value);
    // Option 36: factory defaults for this entity.
    aErr resetEntityToFactoryDefaults();
    // Option 37: factory defaults for the module.
    aErr resetDeviceToFactoryDefaults();
    // Option 38: link interface.
    aErr getLinkInterface(uint8_t* value);
    aErr setLinkInterface(uint8_t value);
    // Option 40: hardware version.
    aErr getHardwareVersion(uint32_t* value);
    // Option 41: errors.
    aErr getErrors(uint32_t* value);
    // Option 42: highest LED brightness.
    aErr getLEDMaxBrightness(uint8_t* value);
    aErr setLEDMaxBrightness(uint8_t value);
    // Option 31: input power behaviour configuration, an array of 32-bit
    // words. *count receives the number of words read into `words`
    // (capacity in words); aErrMemory when the answer is not whole words
    // or does not fit.
    aErr getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count);
    aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
    // Option 32: the module's name as text. getName writes at most size - 1
    // characters and a closing NUL (aErrMemory, with the part that fitted,
    // for a longer name).
    aErr getName(char* name, size_t size);
    aErr setName(const char* name);
};

} // namespace Kestrane::Quorbital

#endif
