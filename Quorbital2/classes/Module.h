// Module: one instrument module as the host holds it, a bus address, a
// model number and the Link that reaches it.
//
// In networking mode (the default) the module address is learnt from the
// module after every connect; a module reached through a router must have
// its address set by the caller instead (the router would answer the
// address query).
#ifndef QB_MODULE_H
#define QB_MODULE_H

#include "Link.h"
#include "aDefs.h"
#include "aError.h"

#include <cstdint>
#include <memory>

namespace Kestrane::Quorbital {

// The address query is tried this many times, this far apart, after a connect.
constexpr int aMODULE_ADDRESS_TRIES = 4;
constexpr uint32_t aMODULE_ADDRESS_PAUSE_MS = 5;

// Description queries (command cmdDESCRIBE): sub-commands.
constexpr uint8_t aDESCRIBE_HAS_UEI = 1;
constexpr uint8_t aDESCRIBE_CLASS_QUANTITY = 4;
constexpr uint8_t aDESCRIBE_SUBCLASS_QUANTITY = 5;
constexpr uint8_t aDESCRIBE_ENTITY_GROUP = 6;
constexpr uint8_t aDESCRIBE_BUILD = 255;

class Module {
public:
    // Networking mode on.
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Finds the module by serial number over `type` and connects
    // (aErrParam for serial number 0).
    aErr connect(linkType type, uint32_t serialNumber);
    // The link's discoverAndConnect with this module's model, then the
    // module address is learnt.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // Connects to the module a specifier names, then learns its address.
    // aErrBusy when already connected.
    aErr connectFromSpec(const linkSpec& spec);
    // Shares the router's link to reach this module through it; the
    // module address is the one given (networking mode is switched off).
    // aErrNone at once when already connected.
    aErr connectThroughLinkModule(Module& router);
    // Lets go of whatever link is held and connects again with the stored
    // specifier, then learns the address: for a module that restarted.
    aErr reconnect();
    aErr disconnect();
    bool isConnected() const;
    int32_t getStatus() const;

    uint8_t getModuleAddress() const;
    // aErrParam for an odd address.
    aErr setModuleAddress(uint8_t address);
    void setNetworkingMode(bool on);
    Link* getLink();
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(aTethraConfig* config) const;
    aErr setConfig(const aTethraConfig& config);

    // Sends [23, data...] (at most 27 bytes) and expects the same bytes
    // back; aErrIO for another answer.
    aErr debug(const uint8_t* data, uint8_t length);
    // Description queries; each answers aErrUnknown for an unexpected reply.
    // hasUEI answers the module's answer byte as its result; flags may set
    // only one of bits 6 and 7 and none of bits 5..0 (aErrParam).
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t command, uint8_t* count);
    aErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);

    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    // In networking mode: asks the link for the module address.
    aErr _autoNetwork();
    // Sends a description query and checks the reply's echo of it.
    aErr _describe(const uint8_t* request, uint8_t length, uint8_t* answer);

    std::unique_ptr<Link> link_;
    uint8_t address_;
    bool networkingMode_;
    uint8_t model_;
};

} // namespace Kestrane::Quorbital

#endif
