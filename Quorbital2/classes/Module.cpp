/*
 * Connects a Module through the Link it owns and keeps its bus address in step with the module.
 * Discovery, specifier and reconnect each end in _autoNetwork, which in networking mode asks the
 * link which module answers and adopts that address. Connecting through a router instead copies
 * the router's specifier and network settings, shares its engine link and turns networking mode
 * off. The description queries go through _describe, which checks that the reply echoes the
 * request before taking its last byte.
 */
#include "Module.h"

#include "aDebugging.h"
#include "aPacket.h"
#include "aTime.h"

#include <cstring>
#include <new>

namespace Kestrane::Quorbital {

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// nothrow leaves link_ null when allocation fails; each method that needs the Link checks for that
// and answers aErrInitialization, or 8 from getStatus.
Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link_(new (std::nothrow) Link("Link")), address_(address), networkingMode_(networkingMode),
      model_(model) {}

Module::~Module() = default;

aErr Module::_autoNetwork() {
    if (!networkingMode_) {
        return aErrNone;
    }
    uint8_t address = 0;
    aErr err = aErrNotReady;
    // Only aErrNotReady is retried, up to 4 times 5 ms apart; any other result ends the loop at
    // once. The result is returned, so a connect whose link came up still fails when no address
    // was learnt.
    for (int i = 0; i < aMODULE_ADDRESS_TRIES && err == aErrNotReady; i++) {
        err = link_->getModuleAddress(&address);
        if (err == aErrNotReady) {
            aTime_MSSleep(aMODULE_ADDRESS_PAUSE_MS);
        }
    }
    if (err == aErrNotReady) {
        aQuorbitalDebug(aQB_DEBUG_ADDRESS, "BOO! Failed to autoNetwork\n");
    }
    // An answer of 0, or of the address already held, keeps address_: a reply of 0x04 while
    // address_ is 0x02 makes it 0x04.
    if (err == aErrNone && address != 0 && address != address_) {
        aQuorbitalDebug(aQB_DEBUG_ADDRESS, "module address 0x%02X learnt (was 0x%02X)\n", address,
                        address_);
        address_ = address;
    }
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // Serial number 0 is refused because the Link would take it to mean the first module of the
    // model.
    if (serialNumber == 0) {
        return aErrParam;
    }
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!link_) {
        return aErrInitialization;
    }
    aErr err = link_->discoverAndConnect(type, serialNumber, model_);
    return err != aErrNone ? err : _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (!link_) {
        return aErrInitialization;
    }
    if (link_->isConnected()) {
        return aErrBusy;
    }
    aErr err = link_->setLinkSpecifier(spec);
    if (err == aErrNone) {
        err = link_->connect();
    }
    return err != aErrNone ? err : _autoNetwork();
}

aErr Module::reconnect() {
    if (!link_) {
        return aErrInitialization;
    }
    // Its result is ignored, so reconnect also works from a disconnected state; connect then uses
    // the specifier already stored in the Link.
    link_->disconnect();
    aErr err = link_->connect();
    return err != aErrNone ? err : _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module& router) {
    if (!link_ || !router.link_) {
        return aErrInitialization;
    }
    // When already connected, neither the specifier nor networking mode is touched.
    if (link_->isConnected()) {
        return aErrNone;
    }
    linkSpec spec;
    aErr err = router.link_->getLinkSpecifier(&spec);
    if (err != aErrNone) {
        return aErrInitialization;
    }
    aTethraConfig config;
    router.link_->getConfig(&config);
    // The settings are copied before connecting, because the Link refuses setConfig while
    // connected.
    err = link_->setConfig(config);
    if (err != aErrNone) {
        return err;
    }
    if (config.enabled) {
        // Through the router's local link server.
        linkSpec routed = spec;
        // The router's other specifier fields are kept, while the target becomes its local link
        // server at networkInterface and assignedPort, with the transport bytes zeroed.
        routed.type = TETHRA;
        memset(routed.transport, 0, sizeof routed.transport);
        routed.ipAddress = config.networkInterface;
        routed.ipPort = config.assignedPort;
        spec = routed;
    }
    err = link_->setLinkSpecifier(spec);
    if (err == aErrNone) {
        err = link_->connectThroughLinkModule(*router.link_);
    }
    if (err == aErrNone) {
        // With networking mode off, a later reconnect skips the address query the router would
        // answer and keeps the address the caller set.
        networkingMode_ = false;
    }
    return err;
}

aErr Module::disconnect() {
    return link_ ? link_->disconnect() : aErrInitialization;
}

bool Module::isConnected() const {
    return link_ && link_->isConnected();
}

int32_t Module::getStatus() const {
    return link_ ? link_->getStatus() : 8;
}

uint8_t Module::getModuleAddress() const {
    return address_;
}

aErr Module::setModuleAddress(uint8_t address) {
    // Only odd addresses are refused; 0 is accepted here, although the Link's packet operations
    // answer aErrPacket for it.
    if (address & 1) {
        return aErrParam;
    }
    address_ = address;
    return aErrNone;
}

void Module::setNetworkingMode(bool on) {
    networkingMode_ = on;
}

Link* Module::getLink() {
    return link_.get();
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    return link_ ? link_->getLinkSpecifier(spec) : aErrInitialization;
}

aErr Module::getConfig(aTethraConfig* config) const {
    return link_ ? link_->getConfig(config) : aErrInitialization;
}

aErr Module::setConfig(const aTethraConfig& config) {
    return link_ ? link_->setConfig(config) : aErrInitialization;
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!link_) {
        return aErrInitialization;
    }
    aErr err = link_->sendPacket(address_, cmdDEBUG, length, data);
    if (err != aErrNone) {
        return err;
    }
    const uint8_t pattern[] = {cmdDEBUG};
    uint8_t replyLength = sizeof pattern;
    uint8_t reply[aPACKET_MAXDATA];
    err = link_->receivePacket(address_, pattern, &replyLength, reply);
    if (err != aErrNone) {
        return err;
    }
    // replyLength now counts the command byte, so a 3-byte echo must come back as 4 bytes with
    // reply[1..3] equal to data.
    if (replyLength != length + 1 || (length > 0 && memcmp(reply + 1, data, length) != 0)) {
        return aErrIO;
    }
    return aErrNone;
}

aErr Module::_describe(const uint8_t* request, uint8_t length, uint8_t* answer) {
    if (!link_) {
        return aErrInitialization;
    }
    // request[0] is cmdDESCRIBE and becomes the command byte, so only the following length - 1
    // bytes are sent as data.
    aErr err =
        link_->sendPacket(address_, cmdDESCRIBE, static_cast<uint8_t>(length - 1), request + 1);
    if (err != aErrNone) {
        return err;
    }
    const uint8_t pattern[] = {cmdDESCRIBE};
    uint8_t replyLength = sizeof pattern;
    uint8_t reply[aPACKET_MAXDATA];
    err = link_->receivePacket(address_, pattern, &replyLength, reply);
    if (err != aErrNone) {
        return err;
    }
    // The reply repeats the request's leading bytes and adds one.
    const uint8_t echo =
        request[1] == aDESCRIBE_HAS_UEI ? static_cast<uint8_t>(length - 1) : length;
    // Only a has-UEI query leaves its flags byte unechoed. Its 6-byte request expects 6 reply
    // bytes, the first 5 equal to the request and the answer at reply[5]. A 3-byte class-quantity
    // request expects 4 bytes, with the count at reply[3].
    if (replyLength != echo + 1 || memcmp(reply, request, echo) != 0) {
        return aErrUnknown;
    }
    *answer = reply[echo];
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Flags 0x40 and 0x80 pass; 0xC0 sets both high bits and 0x01 sets a low bit, so both are
    // refused.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) {
        return aErrParam;
    }
    const uint8_t request[] = {cmdDESCRIBE, aDESCRIBE_HAS_UEI, command, option, index, flags};
    uint8_t answer = 0;
    aErr err = _describe(request, sizeof request, &answer);
    // After a good exchange the answer byte itself is returned as the aErr result, and no output
    // is written.
    return err != aErrNone ? err : static_cast<aErr>(answer);
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    if (count == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {cmdDESCRIBE, aDESCRIBE_CLASS_QUANTITY, command};
    return _describe(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
    if (count == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {cmdDESCRIBE, aDESCRIBE_SUBCLASS_QUANTITY, command, index};
    return _describe(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    if (group == nullptr) {
        return aErrParam;
    }
    const uint8_t request[] = {cmdDESCRIBE, aDESCRIBE_ENTITY_GROUP, command, index};
    return _describe(request, sizeof request, group);
}

aErr Module::enablePacketLog(const char* path) {
    return link_ ? link_->enablePacketLog(path) : aErrInitialization;
}

aErr Module::disablePacketLog() {
    return link_ ? link_->disablePacketLog() : aErrInitialization;
}

} // namespace Kestrane::Quorbital
