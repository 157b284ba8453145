/*
 * Wraps one engine link, identified by linkId (0 while unconnected), and carries the protocol
 * exchanges the entities use: raw packets, UEI requests with their decoded replies and chunked
 * byte arrays, store-slot transfers, factory data and value streams. Requests go out through
 * Impl::put, and replies are taken with aLink_AwaitFirst and a filter that picks the queued packet
 * belonging to the waiting call. Connection, configuration, stream registration and packet-log
 * changes take the control mutex, while the stream map is shared with the engine's reader thread
 * under streamLock. Stream samples are claimed by sStreamFilter on that reader thread and handed
 * through a single-producer queue to the callback thread in sAsyncLoop.
 */
#include "Link.h"

#include "LocklessQueue.h"
#include "aDebugging.h"
#include "aFile.h"
#include "aLink.h"
#include "aLogger.h"
#include "aPacketDebug.h"
#include "aTime.h"
#include "discover.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace Kestrane::Quorbital {

namespace {

// The most characters of a Link's name that are kept.
constexpr size_t sNAME_MAX = 1024;
// connect() polls the new engine link this often, this many times.
constexpr uint32_t sCONNECT_POLL_MS = 10;
// 200 polls of 10 ms give a new link about two seconds to reach the running state.
constexpr int sCONNECT_POLLS = 200;
// The callback thread's pause when nothing waits.
constexpr auto sASYNC_IDLE = std::chrono::milliseconds(1);
// The packet-log printer's pause when the log is empty.
constexpr uint32_t sLOG_IDLE_MS = 5;

// A request needs an even, non-zero module address: 2 passes, while 0 and 3 do not.
bool sValidAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

// One registered value stream, or one made from a registration with
// wildcards by the first sample that matched it (`derived`).
struct StreamEntry {
    // Null for registrations made through enableStream; such entries only cache values.
    aStreamCallback callback = nullptr;
    void* reference = nullptr;
    // The last sample's value, kept after it has been read.
    uint32_t value = 0;
    // Set by each sample and cleared by getStreamValue, which answers aErrStreamStale while it is
    // false.
    bool fresh = false;
    // Set on entries that sStreamFilter makes from a wildcard registration; removeEntries drops
    // them along with that registration.
    bool derived = false;
};

// A sample on its way from the reader thread to the callback thread.
struct asyncPacket {
    aStreamCallback callback = nullptr;
    void* reference = nullptr;
    aPacket* packet = nullptr; // owned
};

// A stream sample: [command, option, index | 0x40, type, ..., value], the
// value (1, 2 or 4 bytes, most significant first) last, a 64-bit timestamp
// in two big-endian halves before it and, for types 5 to 7, a sub-index
// byte before the timestamp. Type 4 is a byte array, not a sample.
struct SampleType {
    uint8_t length; // data bytes of the packet
    uint8_t width;  // value bytes
    bool subIndex;
};

// Each length is 4 header bytes, one further byte, 8 timestamp bytes and the value, plus the
// sub-index for types 5 to 7. Type 3 gives 4+1+8+4 = 17, and type 7 gives 18.
bool sSampleType(uint8_t type, SampleType* out) {
    switch (type) {
    case 1:
        *out = {14, 1, false};
        return true;
    case 2:
        *out = {15, 2, false};
        return true;
    case 3:
        *out = {17, 4, false};
        return true;
    case 5:
        *out = {15, 1, true};
        return true;
    case 6:
        *out = {16, 2, true};
        return true;
    case 7:
        *out = {18, 4, true};
        return true;
    default:
        return false;
    }
}

uint8_t sKeyField(uint64_t key, int shift) {
    return static_cast<uint8_t>(key >> shift);
}

// Whether `key` is matched by `pattern`, aSTREAM_ANY matching any value of
// a field (the address included).
bool sKeyMatches(uint64_t pattern, uint64_t key) {
    // Five fields are compared, at shifts 0, 8, 16, 24 and 32. A pattern field equal to
    // aSTREAM_ANY matches anything, so a registration keyed with an any sub-index matches every
    // sub-index.
    for (int shift = 0; shift <= 32; shift += 8) {
        const uint8_t p = sKeyField(pattern, shift);
        if (p != aSTREAM_ANY && p != sKeyField(key, shift)) {
            return false;
        }
    }
    return true;
}

// The UEI reply filter: source address, command, exact option byte and the
// index's low 5 bits; an accepted reply is decoded into the record.
int sUEIFilter(const aPacket* packet, void* reference) {
    uei* record = static_cast<uei*>(reference);
    // The option byte must be equal with its flags, while the index is compared without them, so a
    // get reply and a set acknowledgement are told apart by the option alone.
    if (packet->address != record->moduleAddress || packet->length < 3 ||
        packet->data[0] != record->command || packet->data[1] != record->option ||
        (packet->data[2] & ueiIndexMask) != record->index) {
        return 0;
    }
    const uint8_t* d = packet->data;
    if (d[2] & ueiIndexError) {
        record->index = d[2];
        // An error reply too short to hold a code gets aErrUnknown in place of the code.
        record->value.byteValue = packet->length > 3 ? d[3] : static_cast<uint8_t>(aErrUnknown);
        return 1;
    }
    // The data length picks the width: 3 bytes means no value, 4 a byte, 5 a short, 7 an int.
    // Other lengths, such as 6, are claimed with valueType left as the caller set it, which is how
    // getUEI recognizes them.
    switch (packet->length) {
    case 3:
        record->valueType = ueiVoid;
        break;
    case 4:
        record->valueType = ueiByte;
        record->value.byteValue = d[3];
        break;
    case 5:
        record->valueType = ueiShort;
        record->value.shortValue = aUEI_RetrieveShort(d + 3);
        break;
    case 7:
        record->valueType = ueiInt;
        record->value.intValue = aUEI_RetrieveInt(d + 3);
        break;
    default:
        break; // accepted as it is
    }
    return 1;
}

// Received packets whose data begin with a pattern.
struct PatternMatch {
    const uint8_t* pattern;
    uint8_t length;
};

int sPatternFilter(const aPacket* packet, void* reference) {
    const PatternMatch* match = static_cast<const PatternMatch*>(reference);
    // A pattern of length 0 matches every packet, empty ones included.
    return packet->length >= match->length &&
           (match->length == 0 || memcmp(packet->data, match->pattern, match->length) == 0);
}

// Replies from one module whose data begin with a pattern.
struct ReplyMatch {
    uint8_t address;
    const uint8_t* pattern;
    uint8_t length;
    uint8_t errorMask; // bits of data byte 1 an error reply sets
};

int sReplyFilter(const aPacket* packet, void* reference) {
    const ReplyMatch* match = static_cast<const ReplyMatch*>(reference);
    // The source address must be the module's, and the packet must be at least as long as the
    // pattern.
    if (packet->address != match->address || packet->length < match->length) {
        return 0;
    }
    for (uint8_t i = 0; i < match->length; i++) {
        uint8_t byte = packet->data[i];
        // Byte 1 is compared after clearing errorMask. An error reply, whose sub-command has those
        // bits set, therefore still matches the request's pattern.
        if (i == 1) {
            byte &= static_cast<uint8_t>(~match->errorMask);
        }
        if (byte != match->pattern[i]) {
            return 0;
        }
    }
    return 1;
}

int sEmptyPacketFilter(const aPacket* packet, void*) {
    // An empty packet is the reply getModuleAddress waits for.
    return packet->length == 0;
}

struct FirstOfModel {
    uint8_t model;
    linkSpec* found;
};

bool sFirstOfModel(const linkSpec* spec, bool* taken, void* reference) {
    FirstOfModel* search = static_cast<FirstOfModel*>(reference);
    // Returning true keeps the enumeration going. Model 0 takes the first module of any model, and
    // a copy that fails leaves found null so the search continues.
    if (search->model != 0 && spec->model.get() != search->model) {
        return true;
    }
    search->found = aLinkSpec_Copy(*spec);
    *taken = search->found != nullptr;
    return search->found == nullptr;
}

const char* sTypeName(linkType type) {
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    case SERIAL:
        return "SERIAL";
    case TETHRA:
        return "TETHRA";
    default:
        return "INVALID";
    }
}

// The log writer's callback: prints one record of the link's packet log,
// or waits a little when there is none.
aErr sPrintLogRecord(aFileRef file, int32_t linkId) {
    uint8_t direction = 0;
    uint8_t bytes[256];
    // length goes in as the buffer size and comes back as the record's size.
    uint32_t length = sizeof bytes;
    aErr err = aLink_PacketDebug_Read(linkId, &direction, &length, bytes);
    if (err != aErrNone) {
        // aErrNotFound, an empty log, sleeps and reports success so the writer keeps polling;
        // other errors pass through after the same pause.
        aTime_MSSleep(sLOG_IDLE_MS);
        return err == aErrNotFound ? aErrNone : err;
    }
    // Each record prints on its own line: the length, '>' for packets to the module and '<'
    // otherwise, then note bytes as characters and packet bytes in hex.
    aFile_Printf(file, "%d %s ", static_cast<int>(length),
                 direction == aPACKETLOG_TO_MODULE ? ">" : "<");
    for (uint32_t i = 0; i < length; i++) {
        if (direction == aPACKETLOG_NOTE) {
            aFile_Printf(file, "%c", bytes[i]);
        } else {
            aFile_Printf(file, "0x%X ", bytes[i]);
        }
    }
    return aFile_Printf(file, "\r\n");
}

} // namespace

struct Link::Impl {
    Link* owner;
    // Atomic because the send and receive paths read it without the control lock.
    std::atomic<int32_t> linkId{0};
    aLogger* logger = nullptr;
    // Used by connectWith and discovery; setConfig refuses to change it while connected.
    aTethraConfig config;
    // Registrations and sample-derived entries, keyed by stream key; guarded by streamLock because
    // the reader thread writes it.
    std::map<uint64_t, StreamEntry> streams;
    std::thread asyncThread;
    // sStreamFilter is its only producer, and sAsyncLoop, or stopStreaming once the thread has
    // ended, its only consumer.
    LocklessQueue_SPSC<asyncPacket, aSTREAM_QUEUE_SLOTS> asyncQueue;
    // Setting its value ends sAsyncLoop; a new promise is made for each thread start.
    std::promise<void> asyncStop;
    std::mutex streamLock;
    std::string name;
    linkSpec* specifier = nullptr;

    // One connect, disconnect, reset, configuration, specifier, stream
    // registration or packet-log change at a time.
    mutable std::mutex control;
    // Whether the stream filter is the engine link's user filter.
    bool filterInstalled = false;

    explicit Impl(Link* link, const char* text) : owner(link) {
        if (text != nullptr) {
            // At most sNAME_MAX characters are kept, and strnlen stops reading there even without
            // a terminator.
            name.assign(text, strnlen(text, sNAME_MAX));
        }
    }

    bool connected() const {
        const int32_t id = linkId.load();
        // A link that exists but is not running, for example one stopping, counts as not
        // connected.
        return id != 0 && aLink_GetStatus(id) == aLINK_STATUS_RUNNING;
    }

    // A request may go out: connected, to a proper module address.
    aErr ready(uint8_t address) const {
        if (!connected()) {
            return aErrConnection;
        }
        // The connection is checked first, so a bad address on a dead link answers aErrConnection.
        return sValidAddress(address) ? aErrNone : aErrPacket;
    }

    // What a wait that found nothing means: the link went down, or no reply.
    aErr nothingCame() const { return connected() ? aErrTimeout : aErrConnection; }

    aErr put(uint8_t address, const uint8_t* data, uint8_t length) {
        static const uint8_t none = 0;
        // For length 0 a valid pointer to a zero byte is passed, since data may be null.
        aPacket* packet = aPacket_CreateWithData(address, length, length ? data : &none);
        if (packet == nullptr) {
            return aErrResource;
        }
        aErr err = aLink_PutPacket(linkId.load(), packet);
        // The packet is destroyed right after the put, whatever the put answered.
        aPacket_Destroy(&packet);
        return err;
    }

    // Sends `request` to the module and waits for the reply whose data
    // begin with `pattern` (data byte 1 compared without `errorMask`).
    aErr exchange(uint8_t address, const uint8_t* request, uint8_t length, const uint8_t* pattern,
                  uint8_t patternLength, uint8_t errorMask, uint32_t timeout, aPacket** reply) {
        *reply = nullptr;
        aErr err = ready(address);
        if (err != aErrNone) {
            return err;
        }
        err = put(address, request, length);
        if (err != aErrNone) {
            return err;
        }
        ReplyMatch match{address, pattern, patternLength, errorMask};
        *reply = aLink_AwaitFirst(linkId.load(), sReplyFilter, &match, timeout);
        return *reply ? aErrNone : nothingCame();
    }

    aErr connectWith(int32_t existingId);
    aErr discoverOnce(linkType type, uint32_t serialNumber, uint8_t model);
    aErr release();

    // Value streams; under `control`.
    aErr streamRequest(uint64_t key, bool start);
    void startStreaming();
    void stopStreaming();
    void removeEntries(uint64_t key);
    void unregister(uint64_t key);
    static int sStreamFilter(const aPacket* packet, void* reference);
    static void sAsyncLoop(Impl* impl, std::future<void> stop);
    void awaitQueuedCallbacks();
    // Callbacks queued and callbacks run.
    std::atomic<uint64_t> asyncPushed{0};
    std::atomic<uint64_t> asyncDone{0};

    // Store slots.
    aErr slotRequest(uint8_t address, uint8_t sub, const uint8_t* args, uint8_t count, uint8_t echo,
                     uint32_t timeout, aPacket** reply);
    aErr slotQuery(uint8_t address, uint8_t sub, uint8_t store, uint8_t slot, size_t* size);
    aErr slotOpen(uint8_t address, uint8_t sub, uint8_t store, uint8_t slot, uint8_t* handle);
    aErr slotClose(uint8_t address, uint8_t handle);
    aErr factoryConfirm(uint8_t address, size_t count);
};

// ---------------------------------------------------------------------------
// Construction

Link::Link(const char* name) : impl_(new Impl(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    // Only the copy is kept; the caller's spec is not referenced afterwards.
    impl_->specifier = aLinkSpec_Copy(spec);
}

Link::~Link() {
    {
        // release runs under control, so it cannot interleave with a connect or a stream
        // registration on another thread.
        std::lock_guard<std::mutex> guard(impl_->control);
        impl_->release();
        aLinkSpec_Destroy(&impl_->specifier);
    }
    delete impl_;
}

const char* Link::getName() const {
    return impl_->name.c_str();
}

// ---------------------------------------------------------------------------
// Configuration and specifier

aErr Link::getConfig(aTethraConfig* config) const {
    if (config == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> guard(impl_->control);
    *config = impl_->config;
    return aErrNone;
}

aErr Link::setConfig(const aTethraConfig& config) {
    std::lock_guard<std::mutex> guard(impl_->control);
    // The configuration shapes how connectWith builds the link, so it is frozen while connected.
    if (impl_->connected()) {
        return aErrPermission;
    }
    impl_->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> guard(impl_->control);
    if (impl_->specifier == nullptr) {
        return aErrNotFound;
    }
    *spec = *impl_->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    std::lock_guard<std::mutex> guard(impl_->control);
    if (impl_->connected()) {
        return aErrBusy;
    }
    // The old specifier is replaced only after the copy succeeds; on aErrMemory it stays in place.
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (copy == nullptr) {
        return aErrMemory;
    }
    aLinkSpec_Destroy(&impl_->specifier);
    impl_->specifier = copy;
    return aErrNone;
}

// ---------------------------------------------------------------------------
// Connection

aErr Link::Impl::connectWith(int32_t existingId) {
    // A second connect without a disconnect answers aErrConnection and leaves the existing link
    // alone.
    if (linkId.load() != 0) {
        return aErrConnection;
    }
    if (specifier == nullptr) {
        return aErrConfiguration;
    }
    const linkSpec& spec = *specifier;
    int32_t id = 0;
    switch (spec.type.get()) {
    case USB:
        // With config.enabled, USB creates a server link, and the port and interface are passed by
        // address.
        if (config.enabled) {
            id = aLink_CreateServer(spec.serialNumber, &config.assignedPort,
                                    &config.networkInterface, config.localOnly);
        } else {
            id = aLink_CreateUSB(spec.serialNumber);
        }
        break;
    case TCPIP:
        id = aLink_CreateTCPIP(spec.ipAddress, spec.ipPort);
        break;
    case SERIAL: {
        // The spec's port name may fill all aLINKSPEC_PORTNAME_SIZE bytes; the extra zeroed byte
        // ends the string.
        char portName[aLINKSPEC_PORTNAME_SIZE + 1] = {};
        memcpy(portName, spec.portName, aLINKSPEC_PORTNAME_SIZE);
        id = aLink_CreateSerial(spec.serialNumber, portName, spec.baudRate);
        break;
    }
    case TETHRA:
        if (!config.enabled) {
            return aErrConfiguration;
        }
        // existingId is the other link's id from connectThroughLinkModule, or 0 from the other
        // paths.
        id = aLink_CreateClient(spec.ipAddress, spec.ipPort, existingId);
        break;
    default:
        return aErrMode;
    }
    if (id == 0) {
        aQuorbitalDebug(aQB_DEBUG_LINK, "%s: no %s link to %08X\n", name.c_str(),
                        sTypeName(spec.type.get()), spec.serialNumber.get());
        return aErrConnection;
    }
    // linkId is stored before the wait, so it stays set even when the status below fails. Later
    // connects then answer aErrConnection until release clears it.
    linkId = id;
    int32_t status = aLink_GetStatus(id);
    // The loop waits only while the link is stopped, starting or syncing, and ends at the first
    // other status or after 200 polls.
    for (int i = 0;
         i < sCONNECT_POLLS && (status == aLINK_STATUS_STOPPED || status == aLINK_STATUS_STARTING ||
                                status == aLINK_STATUS_SYNCING);
         i++) {
        aTime_MSSleep(sCONNECT_POLL_MS);
        status = aLink_GetStatus(id);
    }
    // Running is the only success; a link still starting after the polls counts as a failed
    // connection.
    switch (status) {
    case aLINK_STATUS_RUNNING:
        return aErrNone;
    case aLINK_STATUS_STOPPING:
        return aErrBusy;
    case aLINK_STATUS_STOPPED:
    case aLINK_STATUS_STARTING:
    case aLINK_STATUS_SYNCING:
    case aLINK_STATUS_NOSTREAM:
    case aLINK_STATUS_IOERROR:
    case aLINK_STATUS_QUEUEERROR:
        aQuorbitalDebug(aQB_DEBUG_LINK, "%s: link %d in status %d\n", name.c_str(), id, status);
        return aErrConnection;
    default:
        return aErrDuplicate;
    }
}

aErr Link::connect() {
    std::lock_guard<std::mutex> guard(impl_->control);
    return impl_->connectWith(0);
}

aErr Link::connectThroughLinkModule(const Link& other) {
    // The other link's id is read without its control lock; an unconnected link answers
    // aErrInitialization.
    const int32_t otherId = other.impl_->linkId.load();
    if (otherId == 0) {
        return aErrInitialization;
    }
    std::lock_guard<std::mutex> guard(impl_->control);
    return impl_->connectWith(otherId);
}

aErr Link::Impl::discoverOnce(linkType type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    // A non-zero serial number selects the module by serial, and model is then ignored.
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
    } else {
        FirstOfModel search{model, nullptr};
        aDiscovery_EnumerateModules(type, sFirstOfModel, &search, config.networkInterface);
        found = search.found;
    }
    if (found == nullptr) {
        return aErrNotFound;
    }
    // The found spec replaces the stored one before connecting and stays even if the connect
    // fails.
    aLinkSpec_Destroy(&specifier);
    specifier = found;
    return connectWith(0);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    std::lock_guard<std::mutex> guard(impl_->control);
    if (impl_->linkId.load() != 0) {
        return aErrConnection;
    }
    aErr err = impl_->discoverOnce(type, serialNumber, model);
    // Only a first attempt that failed with not found, initialization or connection is retried on
    // the other transport, and only for USB or TETHRA with config.fallback set.
    const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    if (retry && (type == USB || type == TETHRA) && impl_->config.fallback &&
        impl_->linkId.load() == 0) {
        const linkType other = type == USB ? TETHRA : USB;
        aQuorbitalDebug(aQB_DEBUG_LINK, "Executing Fallback: %s\n", sTypeName(other));
        err = impl_->discoverOnce(other, serialNumber, model);
    }
    return err;
}

bool Link::isConnected() const {
    return impl_->connected();
}

int32_t Link::getStatus() const {
    const int32_t id = impl_->linkId.load();
    // Without an engine link, aLINK_STATUS_QUEUEERROR is reported.
    return id == 0 ? aLINK_STATUS_QUEUEERROR : aLink_GetStatus(id);
}

// Under `control`: ends streaming and packet logging and lets go of the
// engine link.
aErr Link::Impl::release() {
    // Streaming stops first, so the user filter is removed while the engine link id is still
    // valid.
    stopStreaming();
    if (logger != nullptr) {
        aLogger_Destroy(&logger);
    }
    // exchange makes other threads see 0 at once; a second release finds 0 and answers aErrNone.
    int32_t id = linkId.exchange(0);
    if (id == 0) {
        return aErrNone;
    }
    return aLink_Destroy(&id);
}

aErr Link::disconnect() {
    std::lock_guard<std::mutex> guard(impl_->control);
    return impl_->release();
}

aErr Link::reset() {
    std::lock_guard<std::mutex> guard(impl_->control);
    const int32_t id = impl_->linkId.load();
    if (id == 0) {
        return aErrConnection;
    }
    aErr err = aLink_Reset(id);
    // The filter is reinstalled even when aLink_Reset failed; the reset's own result is returned.
    if (impl_->filterInstalled) {
        // The engine drops the user filter with the old stream.
        aLink_InstallUserPacketFilter(id, Impl::sStreamFilter, impl_);
    }
    return err;
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) {
        return aErrParam;
    }
    *address = 0;
    if (!impl_->connected()) {
        return aErrConnection;
    }
    // An empty packet goes to the address cmdMAGIC. The first empty packet received within
    // aLINK_REPLY_TIMEOUT_MS gives its source address as the result.
    aErr err = impl_->put(cmdMAGIC, nullptr, 0);
    if (err != aErrNone) {
        return err;
    }
    aPacket* reply =
        aLink_AwaitFirst(impl_->linkId.load(), sEmptyPacketFilter, nullptr, aLINK_REPLY_TIMEOUT_MS);
    if (reply == nullptr) {
        // No answer is reported as aErrNotReady rather than aErrTimeout.
        return aErrNotReady;
    }
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

// ---------------------------------------------------------------------------
// Raw packets

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    aErr err = impl_->ready(address);
    if (err != aErrNone) {
        return err;
    }
    // length counts data bytes only; the command byte goes in front, so the packet carries length
    // + 1 bytes.
    if (length > aLINK_MAX_PACKET_DATA || (length > 0 && data == nullptr)) {
        return aErrParam;
    }
    uint8_t bytes[aPACKET_MAXDATA];
    bytes[0] = command;
    if (length > 0) {
        memcpy(bytes + 1, data, length);
    }
    impl_->put(address, bytes, static_cast<uint8_t>(length + 1));
    return aErrNone;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* pattern, uint8_t* length,
                         uint8_t* buffer) {
    // *length is the pattern length on entry and must not exceed aPACKET_MAXDATA.
    if (length == nullptr || buffer == nullptr || *length > aPACKET_MAXDATA ||
        (*length > 0 && pattern == nullptr)) {
        return aErrParam;
    }
    aErr err = impl_->ready(address);
    if (err != aErrNone) {
        return err;
    }
    // The address is used only by ready(); sPatternFilter takes the first matching packet from any
    // source.
    PatternMatch match{pattern, *length};
    aPacket* packet =
        aLink_AwaitFirst(impl_->linkId.load(), sPatternFilter, &match, aLINK_REPLY_TIMEOUT_MS);
    if (packet == nullptr) {
        return impl_->nothingCame();
    }
    *length = packet->length;
    // buffer needs room for the whole packet, up to aPACKET_MAXDATA bytes.
    memcpy(buffer, packet->data, packet->length);
    aPacket_Destroy(&packet);
    return aErrNone;
}

// ---------------------------------------------------------------------------
// UEI

namespace {

// Appends the value of a record of 0, 1, 2 or 4 bytes; false for another kind.
bool sAppendValue(const uei& record, uint8_t* bytes, uint8_t* length) {
    // *length grows by 0, 1, 2 or 4, so a three-byte header becomes 3, 4, 5 or 7 bytes: the
    // lengths sUEIFilter decodes.
    switch (record.valueType) {
    case ueiVoid:
        return true;
    case ueiByte:
        bytes[(*length)++] = record.value.byteValue;
        return true;
    case ueiShort:
        aUEI_StoreShort(bytes + *length, record.value.shortValue);
        *length = static_cast<uint8_t>(*length + 2);
        return true;
    case ueiInt:
        aUEI_StoreInt(bytes + *length, record.value.intValue);
        *length = static_cast<uint8_t>(*length + 4);
        return true;
    default:
        return false;
    }
}

} // namespace

aErr Link::sendUEI(const uei& request) {
    aErr err = impl_->ready(request.moduleAddress);
    if (err != aErrNone) {
        return err;
    }
    uint8_t bytes[aPACKET_MAXDATA] = {request.command, request.option, request.index};
    uint8_t length = 3;
    // Every type but ueiBytes fits in one packet.
    if (request.valueType != ueiBytes) {
        if (!sAppendValue(request, bytes, &length)) {
            return aErrParam;
        }
        return impl_->put(request.moduleAddress, bytes, length);
    }
    const size_t total = request.bytesSize;
    // The limit is checked before anything is sent, so an oversized array sends nothing.
    if (total > aLINK_MAX_UEI_BYTES) {
        return aErrSize;
    }
    if (total > 0 && request.value.bytes == nullptr) {
        return aErrParam;
    }
    size_t sent = 0;
    uint8_t sequence = 0;
    // Each packet is header, chunk and a sequence byte. With chunk size C, 2C+1 bytes go out as
    // three packets with sequences 0, 1, 2, and only the first two carry the continue bit. An
    // empty array still sends one packet with sequence 0.
    do {
        const size_t chunk = std::min(total - sent, ueiBytesChunk);
        length = 3;
        if (chunk > 0) {
            memcpy(bytes + length, request.value.bytes + sent, chunk);
        }
        length = static_cast<uint8_t>(length + chunk);
        sent += chunk;
        bytes[length++] = static_cast<uint8_t>((sequence & ueiBytesSequenceMask) |
                                               (sent < total ? ueiBytesContinue : 0));
        err = impl_->put(request.moduleAddress, bytes, length);
        if (err != aErrNone) {
            return err;
        }
        sequence++;
    } while (sent < total);
    return aErrNone;
}

aErr Link::sendUEI(const uei& request, uint8_t subIndex) {
    aErr err = impl_->ready(request.moduleAddress);
    if (err != aErrNone) {
        return err;
    }
    // The sub-index occupies data byte 3, so the value starts one byte later than in the plain
    // form.
    uint8_t bytes[aPACKET_MAXDATA] = {request.command, request.option, request.index, subIndex};
    uint8_t length = 4;
    if (!sAppendValue(request, bytes, &length)) {
        return aErrParam;
    }
    return impl_->put(request.moduleAddress, bytes, length);
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                      uei* result) {
    return receiveUEI(address, command, option, index, result, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* result,
                      aPacketFilter filter) {
    if (result == nullptr) {
        return aErrParam;
    }
    aErr err = impl_->ready(address);
    if (err != aErrNone) {
        return err;
    }
    // The match fields are written into the caller's record before the wait; the filter compares
    // against them and decodes the accepted reply into the same record.
    result->moduleAddress = address;
    result->command = command;
    result->option = option;
    result->index = index;
    // A null filter falls back to sUEIFilter.
    aPacket* packet = aLink_AwaitFirst(impl_->linkId.load(), filter ? filter : sUEIFilter, result,
                                       aLINK_REPLY_TIMEOUT_MS);
    if (packet == nullptr) {
        return impl_->nothingCame();
    }
    // The packet is dropped because the filter has already copied what the caller needs into
    // *result.
    aPacket_Destroy(&packet);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index) {
    // Only the id is checked, not the running state.
    const int32_t id = impl_->linkId.load();
    if (id == 0) {
        return aErrConnection;
    }
    uei pattern{};
    pattern.moduleAddress = address;
    pattern.command = command;
    pattern.option = option;
    pattern.index = index;
    // sUEIFilter decodes each drained reply into the local pattern, which is then discarded.
    aLink_DrainPackets(id, sUEIFilter, &pattern);
    return aErrNone;
}

// ---------------------------------------------------------------------------
// Store slots

// Sends [4, sub, args...] and takes the reply that repeats command, sub
// (bit 7 set on error) and the first `echo` arguments. An error reply
// answers its code, found after the echoed fields.
aErr Link::Impl::slotRequest(uint8_t address, uint8_t sub, const uint8_t* args, uint8_t count,
                             uint8_t echo, uint32_t timeout, aPacket** reply) {
    uint8_t request[aPACKET_MAXDATA] = {cmdSLOT, sub};
    memcpy(request + 2, args, count);
    // The request doubles as the pattern: the reply must repeat the command, the sub-command (its
    // error bits ignored) and the first echo arguments.
    aErr err = exchange(address, request, static_cast<uint8_t>(count + 2), request,
                        static_cast<uint8_t>(echo + 2), aSLOT_ERROR, timeout, reply);
    if (err != aErrNone) {
        return err;
    }
    if ((*reply)->data[1] & aSLOT_ERROR) {
        const uint8_t at = static_cast<uint8_t>(echo + 2);
        // With echo 2 an error reply's code is data[4]. A reply too short to hold it answers
        // aErrPacket, and a code of 0 answers aErrUnknown.
        err = (*reply)->length > at ? static_cast<aErr>((*reply)->data[at]) : aErrPacket;
        aPacket_Destroy(reply);
        return err == aErrNone ? aErrUnknown : err;
    }
    return aErrNone;
}

aErr Link::Impl::slotQuery(uint8_t address, uint8_t sub, uint8_t store, uint8_t slot,
                           size_t* size) {
    if (size == nullptr) {
        return aErrParam;
    }
    const uint8_t args[] = {store, slot};
    aPacket* reply = nullptr;
    aErr err = slotRequest(address, sub, args, 2, 2, aLINK_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) {
        return err;
    }
    // The size is the two bytes after the echoed store and slot, data[4] and data[5].
    if (reply->length < 6) {
        err = aErrPacket;
    } else {
        *size = aUEI_RetrieveShort(reply->data + 4);
    }
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::Impl::slotOpen(uint8_t address, uint8_t sub, uint8_t store, uint8_t slot,
                          uint8_t* handle) {
    const uint8_t args[] = {store, slot};
    aPacket* reply = nullptr;
    // Opening a slot gets its own, separate timeout.
    aErr err = slotRequest(address, sub, args, 2, 2, aLINK_SLOT_OPEN_TIMEOUT_MS, &reply);
    if (err != aErrNone) {
        return err;
    }
    if (reply->length < 5) {
        err = aErrPacket;
    } else {
        *handle = reply->data[4];
    }
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::Impl::slotClose(uint8_t address, uint8_t handle) {
    aPacket* reply = nullptr;
    // The close request echoes the handle; its reply is discarded.
    aErr err = slotRequest(address, aSLOT_CLOSE, &handle, 1, 1, aLINK_REPLY_TIMEOUT_MS, &reply);
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
    return impl_->slotQuery(address, aSLOT_SIZE, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
    return impl_->slotQuery(address, aSLOT_CAPACITY, store, slot, capacity);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
    if (length > 0 && data == nullptr) {
        return aErrParam;
    }
    aErr err = impl_->ready(address);
    if (err != aErrNone) {
        return err;
    }
    uint8_t handle = 0;
    // Any failure to open, whatever its cause, answers aErrMedia.
    if (impl_->slotOpen(address, aSLOT_OPEN_WRITE, store, slot, &handle) != aErrNone) {
        return aErrMedia;
    }
    // The loop stops at the first failed chunk, but the close below still runs.
    for (size_t done = 0; done < length && err == aErrNone;) {
        const size_t chunk = std::min(length - done, aSLOT_CHUNK);
        uint8_t args[1 + aSLOT_CHUNK] = {handle};
        memcpy(args + 1, data + done, chunk);
        // The checksum is the byte sum modulo 256: 0xF0 and 0x20 give 0x10.
        uint8_t sum = 0;
        for (size_t i = 0; i < chunk; i++) {
            sum = static_cast<uint8_t>(sum + data[done + i]);
        }
        aPacket* reply = nullptr;
        err = impl_->slotRequest(address, aSLOT_WRITE, args, static_cast<uint8_t>(chunk + 1), 1,
                                 aLINK_REPLY_TIMEOUT_MS, &reply);
        if (err == aErrNone) {
            // The module returns its checksum in data[3]. A shorter reply answers aErrPacket, and
            // a mismatched sum answers aErrIO.
            err = reply->length < 4 ? aErrPacket : reply->data[3] != sum ? aErrIO : aErrNone;
            aPacket_Destroy(&reply);
        }
        done += chunk;
    }
    // The slot is closed after any open that succeeded; a transfer error takes precedence over the
    // close's result.
    aErr closed = impl_->slotClose(address, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* unloaded) {
    if (unloaded == nullptr || (capacity > 0 && buffer == nullptr)) {
        return aErrParam;
    }
    *unloaded = 0;
    size_t size = 0;
    // The size is read before opening, so reading stops at the slot's contents rather than at the
    // end of the buffer.
    aErr err = storeSlotSize(address, store, slot, &size);
    if (err != aErrNone) {
        return err;
    }
    uint8_t handle = 0;
    err = impl_->slotOpen(address, aSLOT_OPEN_READ, store, slot, &handle);
    if (err != aErrNone) {
        return err;
    }
    const size_t wanted = std::min(size, capacity);
    while (*unloaded < wanted && err == aErrNone) {
        aPacket* reply = nullptr;
        err =
            impl_->slotRequest(address, aSLOT_READ, &handle, 1, 1, aLINK_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) {
            break;
        }
        // Data follow the three echoed bytes; a reply with nothing after them ends the read early.
        const size_t chunk = reply->length > 3 ? reply->length - 3u : 0;
        if (chunk == 0) {
            err = aErrIO; // the slot ended before its size
        } else {
            const size_t take = std::min(chunk, wanted - *unloaded);
            memcpy(buffer + *unloaded, reply->data + 3, take);
            *unloaded += take;
        }
        aPacket_Destroy(&reply);
    }
    aErr closed = impl_->slotClose(address, handle);
    if (err != aErrNone) {
        return err;
    }
    if (closed != aErrNone) {
        return closed;
    }
    // A slot larger than the buffer fills the buffer and answers aErrOverrun: 100 bytes into a
    // capacity of 64 gives 64 bytes and aErrOverrun.
    return size > capacity ? aErrOverrun : aErrNone;
}

// ---------------------------------------------------------------------------
// Factory data

// [94, 0x20, count high, count low], answered by its echo.
aErr Link::Impl::factoryConfirm(uint8_t address, size_t count) {
    // The count goes high byte first as 16 bits; only command and selector are matched in the
    // reply.
    const uint8_t request[] = {cmdFACTORY, aFACTORY_CONFIRM, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
    aPacket* reply = nullptr;
    aErr err = exchange(address, request, 4, request, 2, 0, aLINK_REPLY_TIMEOUT_MS, &reply);
    if (err != aErrNone) {
        return err;
    }
    // A reply that echoes a different count answers aErrIO; one too short to carry the count is
    // accepted.
    if (reply->length >= 4 && (reply->data[2] != request[2] || reply->data[3] != request[3])) {
        err = aErrIO;
    }
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, size_t capacity,
                          size_t* length) {
    if (length == nullptr || (capacity > 0 && buffer == nullptr)) {
        return aErrParam;
    }
    *length = 0;
    bool first = true;
    for (;;) {
        const uint8_t request[] = {cmdFACTORY,
                                   static_cast<uint8_t>(selector | (first ? aFACTORY_FIRST : 0))};
        first = false;
        aPacket* reply = nullptr;
        aErr err =
            impl_->exchange(address, request, 2, request, 2, 0, aLINK_REPLY_TIMEOUT_MS, &reply);
        if (err != aErrNone) {
            return err;
        }
        // The data follow the two echoed bytes.
        const size_t chunk = reply->length - 2u;
        // A reply shorter than a full packet ends the transfer; a full one means more may follow.
        const bool last = reply->length < aPACKET_MAXDATA;
        // Reading stops at the buffer's capacity, and also at 0xFFFF because the confirmation
        // count has 16 bits.
        if (*length + chunk > capacity || *length + chunk > 0xFFFF) {
            aPacket_Destroy(&reply);
            return aErrOverrun;
        }
        if (chunk > 0) {
            memcpy(buffer + *length, reply->data + 2, chunk);
        }
        *length += chunk;
        aPacket_Destroy(&reply);
        if (last) {
            break;
        }
    }
    // The total received is confirmed back to the module.
    return impl_->factoryConfirm(address, *length);
}

aErr Link::setFactoryData(uint8_t address, uint8_t selector, const uint8_t* data, size_t length) {
    // The confirmation sends the length in 16 bits, so larger data are refused before anything is
    // sent.
    if (length > 0xFFFF) {
        return aErrSize;
    }
    if (length > 0 && data == nullptr) {
        return aErrParam;
    }
    size_t sent = 0;
    bool first = true;
    // The do-while sends at least one packet, so length 0 still sends one empty set before the
    // confirmation.
    do {
        const size_t chunk = std::min(length - sent, aFACTORY_CHUNK);
        uint8_t request[2 + aFACTORY_CHUNK] = {
            cmdFACTORY,
            static_cast<uint8_t>(selector | aFACTORY_SET | (first ? aFACTORY_FIRST : 0))};
        first = false;
        if (chunk > 0) {
            memcpy(request + 2, data + sent, chunk);
        }
        aPacket* reply = nullptr;
        aErr err = impl_->exchange(address, request, static_cast<uint8_t>(chunk + 2), request, 2, 0,
                                   aLINK_REPLY_TIMEOUT_MS, &reply);
        // The reply is only an echo of command and selector and is dropped straight away.
        aPacket_Destroy(&reply);
        if (err != aErrNone) {
            return err;
        }
        sent += chunk;
    } while (sent < length);
    return impl_->factoryConfirm(address, length);
}

// ---------------------------------------------------------------------------
// Value streams

// Claims every stream sample, keeps its value in the entry of its key
// (making an exact entry from a registration with wildcards) and queues the
// entry's callback. Runs on the engine's reader thread.
int Link::Impl::sStreamFilter(const aPacket* packet, void* reference) {
    Impl* impl = static_cast<Impl*>(reference);
    // A packet that is not a stream sample is not claimed and stays queued for other waiters.
    if (!aUEI_isStreamPacket(packet)) {
        return 0;
    }
    SampleType type;
    // An unknown type, such as byte-array type 4, or a length that disagrees with its type is not
    // claimed.
    if (!sSampleType(packet->data[3], &type) || packet->length != type.length) {
        return 0;
    }
    const uint8_t* end = packet->data + packet->length;
    uint32_t value = 0;
    // The value bytes are assembled most significant first: 0x01 0x02 gives 0x0102.
    for (const uint8_t* p = end - type.width; p < end; p++) {
        value = value << 8 | *p;
    }
    // The sub-index sits before the 8 timestamp bytes. For type 5, a 15-byte packet, that is
    // data[15-1-8-1] = data[5].
    const uint8_t subIndex = type.subIndex ? *(end - type.width - 8 - 1) : 0;
    // The option and index flag bits are masked off so the key matches what was registered.
    const uint64_t key =
        aStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOptionMask,
                   packet->data[2] & ueiIndexMask, subIndex);

    asyncPacket pending;
    {
        std::lock_guard<std::mutex> guard(impl->streamLock);
        auto it = impl->streams.find(key);
        // Fields that may be wildcards: index, option, command, sub-index.
        static constexpr int kShifts[] = {0, 8, 16, 32};
        // When there is no exact entry, masks 1 to 15 try each combination of wildcard index,
        // option, command and sub-index; the address is never wildcarded. Mask 1 tries the index
        // alone as a wildcard, and the first hit wins.
        for (unsigned mask = 1; it == impl->streams.end() && mask < 16; mask++) {
            uint64_t wild = key;
            for (int bit = 0; bit < 4; bit++) {
                if (mask & (1u << bit)) {
                    wild |= static_cast<uint64_t>(aSTREAM_ANY) << kShifts[bit];
                }
            }
            auto general = impl->streams.find(wild);
            if (general != impl->streams.end()) {
                StreamEntry exact;
                exact.callback = general->second.callback;
                exact.reference = general->second.reference;
                exact.derived = true;
                // The derived entry takes over the registration's callback, so later samples with
                // the same key find it directly.
                it = impl->streams.emplace(key, exact).first;
            }
        }
        if (it == impl->streams.end()) {
            return 1; // a sample nobody asked for: claimed all the same
        }
        // Each sample overwrites the value and marks it fresh for the next getStreamValue.
        it->second.value = value;
        it->second.fresh = true;
        pending.callback = it->second.callback;
        pending.reference = it->second.reference;
        // Queued under the lock, so that a registration removed after this
        // has all its callbacks counted in asyncPushed.
        if (pending.callback != nullptr) {
            // The callback gets its own copy, which sAsyncLoop destroys after the call.
            pending.packet = aPacket_Copy(packet);
            if (pending.packet != nullptr && impl->asyncQueue.push(pending)) {
                impl->asyncPushed.fetch_add(1);
            } else {
                aPacket_Destroy(&pending.packet); // the ring is full: this callback is dropped
            }
        }
    }
    return 1;
}

void Link::Impl::sAsyncLoop(Impl* impl, std::future<void> stop) {
    // The stop future is polled between items, so an item already popped is always run before the
    // loop ends.
    while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asyncPacket item;
        if (!impl->asyncQueue.pop(item)) {
            std::this_thread::sleep_for(sASYNC_IDLE);
            continue;
        }
        // The callback runs without streamLock held, so it may read stream values.
        item.callback(item.packet, item.reference);
        aPacket_Destroy(&item.packet);
        impl->asyncDone.fetch_add(1);
    }
}

// Under `control`, after a registration was removed: waits until the
// callbacks queued before are done, so that none of it runs afterwards.
void Link::Impl::awaitQueuedCallbacks() {
    // Without a thread there is nothing to wait for. On the callback thread itself the wait would
    // never end, since that thread runs the callbacks.
    if (!asyncThread.joinable() || asyncThread.get_id() == std::this_thread::get_id()) {
        return;
    }
    uint64_t pushed;
    {
        std::lock_guard<std::mutex> guard(streamLock);
        // The count is read under streamLock, so it includes every sample the filter counted
        // before the removal.
        pushed = asyncPushed.load();
    }
    while (asyncDone.load() < pushed) {
        std::this_thread::sleep_for(sASYNC_IDLE);
    }
}

// Under `control`, with entries present: the filter installed and the
// callback thread running.
void Link::Impl::startStreaming() {
    if (!filterInstalled &&
        aLink_InstallUserPacketFilter(linkId.load(), sStreamFilter, this) == aErrNone) {
        filterInstalled = true;
    }
    if (!asyncThread.joinable()) {
        // A promise can be satisfied only once, so each new thread gets a fresh one.
        asyncStop = std::promise<void>();
        asyncThread = std::thread(sAsyncLoop, this, asyncStop.get_future());
    }
}

// Under `control`: no filter, no callback thread, no entries, nothing queued.
void Link::Impl::stopStreaming() {
    if (filterInstalled) {
        // The filter is removed first, so no new samples are queued while the thread is stopping.
        aLink_InstallUserPacketFilter(linkId.load(), nullptr, nullptr);
        filterInstalled = false;
    }
    // The thread is not joined from inside itself; in that case it keeps running and its queue is
    // left alone.
    if (asyncThread.joinable() && asyncThread.get_id() != std::this_thread::get_id()) {
        asyncStop.set_value();
        asyncThread.join();
    }
    // The queue is drained only after the thread has ended, keeping a single consumer; each queued
    // copy is destroyed.
    if (!asyncThread.joinable()) {
        asyncPacket item;
        while (asyncQueue.pop(item)) {
            aPacket_Destroy(&item.packet);
        }
        // Equalizing the counters keeps a later awaitQueuedCallbacks from waiting on callbacks
        // that were dropped here.
        asyncDone = asyncPushed.load();
    }
    std::lock_guard<std::mutex> guard(streamLock);
    streams.clear();
}

// Removes the registration `key` and the entries it made.
void Link::Impl::removeEntries(uint64_t key) {
    std::lock_guard<std::mutex> guard(streamLock);
    for (auto it = streams.begin(); it != streams.end();) {
        // The registration goes with every entry it derived. Removing a key with an any sub-index
        // also removes the entries made for sub-indexes 0, 1 and so on.
        if (it->first == key || (it->second.derived && sKeyMatches(key, it->first))) {
            it = streams.erase(it);
        } else {
            ++it;
        }
    }
}

// Removes a registration; the last one takes the filter and the callback
// thread with it.
void Link::Impl::unregister(uint64_t key) {
    removeEntries(key);
    bool none;
    {
        std::lock_guard<std::mutex> guard(streamLock);
        none = streams.empty();
    }
    // The last registration stops the filter and the thread; otherwise the call waits until
    // callbacks already queued for the removed entry have run.
    if (none) {
        stopStreaming();
    } else {
        awaitQueuedCallbacks();
    }
}

// Asks the module to start or stop streaming a key: a set of option 1 or 2
// of command 93 carrying the key's low 32 bits.
aErr Link::Impl::streamRequest(uint64_t key, bool start) {
    // The module's address is the key's field at shift 24.
    const uint8_t address = sKeyField(key, 24);
    const uint8_t option = start ? aSTREAM_OPTION_START : aSTREAM_OPTION_STOP;
    uei request{};
    request.moduleAddress = address;
    request.command = cmdSTREAM;
    request.option = static_cast<uint8_t>(option | ueiOptionSet);
    // The stream command is addressed at index 0; the key itself travels as the 32-bit value.
    request.index = ueiIndexRequest;
    request.valueType = ueiInt;
    request.value.intValue = static_cast<uint32_t>(key);
    aErr err = owner->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply{};
    err = owner->receiveUEI(address, cmdSTREAM,
                            static_cast<uint8_t>(option | ueiOptionSet | ueiOptionGet), 0, &reply);
    // An error acknowledgement answers the module's code as it stands.
    if (err == aErrNone && (reply.index & ueiIndexError)) {
        err = static_cast<aErr>(reply.value.byteValue);
    }
    return err;
}

aErr Link::enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    // A registration without a callback only caches values.
    return registerStreamCallback(address, command, option, index, enable, nullptr, nullptr);
}

aErr Link::registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, aStreamCallback callback, void* reference) {
    std::lock_guard<std::mutex> guard(impl_->control);
    aErr err = impl_->ready(address);
    if (err != aErrNone) {
        return err;
    }
    // The sub-index is always a wildcard here, so one registration covers every sub-index.
    const uint64_t key = aStreamKey(address, command, option, index, aSTREAM_ANY);
    if (!enable) {
        // The local entries go even when the module's stop request then fails.
        impl_->unregister(key);
        return impl_->streamRequest(key, false);
    }
    bool added;
    {
        std::lock_guard<std::mutex> lock(impl_->streamLock);
        StreamEntry entry;
        entry.callback = callback;
        entry.reference = reference;
        // Re-registering the same key replaces its callback and reference in place.
        auto [it, inserted] = impl_->streams.insert_or_assign(key, entry);
        (void)it;
        added = inserted;
    }
    // The filter and thread are ready before the start request, so samples that follow its
    // acknowledgement are caught.
    impl_->startStreaming();
    err = impl_->streamRequest(key, true);
    // Only a newly added entry is removed when the module refuses; a key that already existed
    // keeps its new callback.
    if (err != aErrNone && added) {
        impl_->unregister(key);
    }
    return err;
}

aErr Link::getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subIndex, uint32_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> guard(impl_->streamLock);
    // The exact key, sub-index included, must exist; a wildcard registration with no samples yet
    // answers aErrNotFound.
    auto it = impl_->streams.find(aStreamKey(address, command, option, index, subIndex));
    if (it == impl_->streams.end()) {
        return aErrNotFound;
    }
    *value = it->second.value;
    if (!it->second.fresh) {
        return aErrStreamStale;
    }
    // Reading clears fresh, so a second read before the next sample answers aErrStreamStale with
    // the same value.
    it->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                           std::map<uint64_t, uint32_t>* status) {
    if (status == nullptr) {
        return aErrParam;
    }
    const uint64_t pattern = aStreamKey(address, command, option, index, aSTREAM_ANY);
    // The map is emptied before the lock is taken, so it ends up holding only this call's matches.
    status->clear();
    std::lock_guard<std::mutex> guard(impl_->streamLock);
    for (const auto& [key, entry] : impl_->streams) {
        // The pattern has an any sub-index, so entries for every sub-index of this entity are
        // listed.
        if (sKeyMatches(pattern, key)) {
            (*status)[key] = entry.value;
        }
    }
    return aErrNone;
}

bool Link::isLinkStreaming() const {
    std::lock_guard<std::mutex> guard(impl_->streamLock);
    // Any entry counts, derived entries included.
    return !impl_->streams.empty();
}

// ---------------------------------------------------------------------------
// Packet log

aErr Link::enablePacketLog(const char* path) {
    if (path == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> guard(impl_->control);
    const int32_t id = impl_->linkId.load();
    if (id == 0) {
        // Logging needs an engine link; without one it answers aErrConfiguration.
        return aErrConfiguration;
    }
    aErr err = aLink_PacketDebug_Enable(id);
    if (err != aErrNone) {
        return err;
    }
    // The logger is made once per connection and reused by later enables; release destroys it.
    if (impl_->logger == nullptr) {
        impl_->logger = aLogger_Create(id, sPrintLogRecord, path);
        if (impl_->logger == nullptr) {
            // If the logger cannot be made, the engine's packet log is switched off again.
            aLink_PacketDebug_Disable(id);
            return aErrIO;
        }
    }
    err = aLogger_Enable(impl_->logger);
    if (err != aErrNone) {
        return err;
    }
    // A START note, without its terminator, marks where this logging session begins.
    static const char kStart[] = "START";
    return aLink_PacketDebug_Write(id, aPACKETLOG_NOTE, sizeof kStart - 1,
                                   reinterpret_cast<const uint8_t*>(kStart));
}

aErr Link::disablePacketLog() {
    std::lock_guard<std::mutex> guard(impl_->control);
    const int32_t id = impl_->linkId.load();
    if (id == 0) {
        return aErrConfiguration;
    }
    aErr err = aLink_PacketDebug_Disable(id);
    if (impl_->logger != nullptr) {
        aErr stopped = aLogger_Disable(impl_->logger);
        // Both are switched off; the first failure is the one returned, and the logger object is
        // kept for a later enable.
        if (err == aErrNone) {
            err = stopped;
        }
    }
    return err;
}

} // namespace Kestrane::Quorbital
