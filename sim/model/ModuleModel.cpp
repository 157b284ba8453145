/*
 * Simulates one module on a byte transport and, when it is a router, the modules on its bus. Bytes
 * from the host enter through fromHost, takeByte frames them into address, length and data
 * packets, and handlePacket either answers them through handleOwn and its command handlers,
 * forwards them to a downstream model, or counts them as unrouted. Every answer passes through
 * reply, which applies the configured faults, and then queue, which frames it into the output list
 * of the model that owns the link, so downstream replies leave through their router; toHost hands
 * packets out once they are due. The caller drives time with advance, toHost and nextWakeup:
 * scheduled drops take the module off its transport for a span and restart its firmware, and
 * heartbeats and value samples are produced only while a host link is active.
 */
#include "ModuleModel.h"

#include "Wire.h"

#include <algorithm>

namespace qbsim {

namespace {

// Upper bound on hostPackets_; past it the oldest logged packet is removed, so the log holds the
// most recent ones.
constexpr size_t kHostPacketLog = 4096;
constexpr size_t kOutputLimit = 65536;   // bytes kept for a host that does not read
constexpr size_t kHeartbeatBacklog = 64; // unanswered heartbeats remembered

// Appends value as four bytes, most significant first: 0x12345678 becomes 12 34 56 78.
void sPut32(std::vector<uint8_t>& to, uint32_t value) {
    to.push_back(uint8_t(value >> 24));
    to.push_back(uint8_t(value >> 16));
    to.push_back(uint8_t(value >> 8));
    to.push_back(uint8_t(value));
}

// Reads the four bytes from[at] to from[at + 3], most significant first; the caller must make sure
// all four exist, as nothing here checks the size.
uint32_t sGet32(const std::vector<uint8_t>& from, size_t at) {
    return (uint32_t(from[at]) << 24) | (uint32_t(from[at + 1]) << 16) |
           (uint32_t(from[at + 2]) << 8) | uint32_t(from[at + 3]);
}

// Adds without overflowing. time_point::max() stands for "never", as the end of a drop that does
// not end, and any sum that would reach or pass it clamps to max; with at already max the result
// stays max instead of wrapping.
Clock::time_point sLater(Clock::time_point at, std::chrono::milliseconds by) {
    if (at >= Clock::time_point::max() - by) {
        return Clock::time_point::max();
    }
    return at + by;
}

} // namespace

// One packet on its way to the host; it is handed out no earlier than `due`.
struct ModuleModel::Outgoing {
    // toHost hands the packet out only once its time has reached due; a packet with a later due
    // also holds back every packet queued behind it.
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    // Bytes of this packet already copied to the host, so a packet larger than the caller's buffer
    // is handed out over several toHost calls.
    size_t taken = 0;
    DropKind restartAfter = DropKind::None; // restart once the host has it
};

// The module is off its transport from `start` until `end`.
struct ModuleModel::Drop {
    DropKind kind = DropKind::None;
    // Start and end bound a half-open span: present() is false from start up to, but not
    // including, end; an end of time_point::max() means the module never comes back.
    Clock::time_point start;
    Clock::time_point end;
    // Set by advance once it has called applyDrop; until then identity() already reports the mode
    // the drop will lead to.
    bool applied = false;
};

// What a request is, for matching faults against it.
struct ModuleModel::RequestKey {
    bool sync = false;
    uint8_t command = 0;
    // Unset for a one-byte request, so only a match without a sub-command can hit such a request.
    std::optional<uint8_t> sub;

    static RequestKey forSync() {
        RequestKey key;
        key.sync = true;
        return key;
    }
    // An empty request gets command 0. For entity commands the second byte is masked with
    // kOptionMask, which drops its get and set flags, so a fault written for an option matches
    // both the get and the set of it.
    static RequestKey of(const std::vector<uint8_t>& data) {
        RequestKey key;
        key.command = data.empty() ? 0 : data[0];
        if (data.size() > 1) {
            key.sub = wire::isNonEntityCommand(key.command) ? data[1]
                                                            : uint8_t(data[1] & wire::kOptionMask);
        }
        return key;
    }
    // A sync key matches only Any and Sync; a command match without a sub-command hits every
    // sub-command of that command.
    bool matches(const RequestMatch& match) const {
        switch (match.kind) {
        case RequestMatch::Kind::Any:
            return true;
        case RequestMatch::Kind::Sync:
            return sync;
        case RequestMatch::Kind::Command:
            return !sync && command == match.command && (!match.sub || sub == match.sub);
        }
        return false;
    }
};

// How often each configured fault has met its occasion so far.
class ModuleModel::FaultState {
public:
    // One occasion counter per configured drop, delay and truncate fault, indexed like the
    // matching list in Faults, each starting at zero.
    explicit FaultState(const Faults& faults)
        : drops(faults.dropReplies.size(), 0), delays(faults.delayReplies.size(), 0),
          truncates(faults.truncateReplies.size(), 0) {}

    // Counts one occasion and answers whether the fault strikes on it.
    static bool hit(const std::optional<FaultCount>& count, uint64_t& seen) {
        // A fault that is not configured never strikes and counts no occasion.
        return count && hit(*count, seen);
    }
    // seen counts every occasion, also after the fault is spent. With skip 2 and times 1,
    // occasions 0 and 1 pass, occasion 2 strikes (2 - 2 < 1) and occasion 3 passes again; always()
    // makes every occasion from skip on strike.
    static bool hit(const FaultCount& count, uint64_t& seen) {
        const uint64_t n = seen++;
        if (n < count.skip) {
            return false;
        }
        return count.always() || n - count.skip < count.times;
    }

    std::vector<uint64_t> drops;
    std::vector<uint64_t> delays;
    std::vector<uint64_t> truncates;
    // Occasion counters of the badcount, badsum and refuse faults, in this order.
    uint64_t dataPackets = 0;
    uint64_t sums = 0;
    uint64_t prepares = 0;
};

// A module without upstream owns its transport: its replies go into its own output list.
ModuleModel::ModuleModel(ModuleConfig config) : ModuleModel(std::move(config), nullptr) {}

ModuleModel::ModuleModel(ModuleConfig config, ModuleModel* upstream)
    : config_(std::move(config)), upstream_(upstream) {
    // A loader personality starts in the loader; bootMode_ is the mode a reset returns to, and
    // only a reboot that leaves the loader changes it.
    mode_ = config_.personality == Personality::Loader ? Mode::Loader : Mode::Firmware;
    bootMode_ = mode_;
    version_ = config_.version;
    build_ = config_.build;
    routerAddress_ = config_.routerAddress;
    faults_ = std::make_unique<FaultState>(config_.faults);
    if (config_.personality == Personality::Router) {
        for (const ModuleConfig& below : config_.downstream) {
            ModuleConfig copy = below;
            // A module behind the router reports the router's address as its router address unless
            // its description names another.
            if (copy.routerAddress == 0) {
                copy.routerAddress = config_.address;
            }
            // Modules behind a router never send heartbeats and have no bus of their own.
            copy.heartbeatInterval = std::chrono::milliseconds(0);
            copy.downstream.clear();
            // Each downstream model gets this router as upstream, so its replies are queued on the
            // router's link.
            downstream_.push_back(std::unique_ptr<ModuleModel>(new ModuleModel(copy, this)));
        }
    }
}

ModuleModel::~ModuleModel() = default;

// Returns the first downstream model with this bus address, nullptr when none has it.
ModuleModel* ModuleModel::downstreamAt(uint8_t address) {
    for (auto& below : downstream_) {
        if (below->config_.address == address) {
            return below.get();
        }
    }
    return nullptr;
}

uint32_t ModuleModel::serialNumber() const {
    // Depends on the current mode: a loader configured with the default serial shows
    // wire::kDefaultLoaderSerial, any other case the configured serial.
    return identityIn(mode_).serialNumber;
}

PeerIdentity ModuleModel::identityIn(Mode mode) const {
    PeerIdentity id;
    id.serialNumber = mode == Mode::Loader && config_.loaderUsesDefaultSerial
                          ? wire::kDefaultLoaderSerial
                          : config_.serialNumber;
    id.productId = config_.model;
    return id;
}

PeerIdentity ModuleModel::identity() const {
    // While a drop is scheduled but not yet applied, this reports the identity the module will
    // show once it is back, for example the loader's after a LOAD reply.
    if (drop_ && !drop_->applied) {
        return identityIn(modeAfter(drop_->kind));
    }
    return identityIn(mode_);
}

bool ModuleModel::isRouter() const {
    // A router that runs its loader forwards nothing and has no I2C bus.
    return config_.personality == Personality::Router && mode_ == Mode::Firmware;
}

bool ModuleModel::routeOpen() const {
    // With the routetome gate only routeToMe(1) opens the route; otherwise either the force-route
    // packet or routeToMe(1) does.
    if (config_.routeGate == RouteGate::RouteToMe) {
        return routeToMe_;
    }
    return forceRoute_ || routeToMe_;
}

bool ModuleModel::present(Clock::time_point now) const {
    // Off the transport only inside the drop's span; a drop scheduled for later still counts as
    // present until its start.
    return !(drop_ && now >= drop_->start && now < drop_->end);
}

Clock::time_point ModuleModel::nextWakeup() const {
    // Earliest time at which advance or toHost has something to do; time_point::max() when nothing
    // is pending.
    Clock::time_point next = Clock::time_point::max();
    if (drop_) {
        // Before the drop applies, its start is the next event; once applied only its end matters,
        // since applyDrop cleared the queues and timers stand still meanwhile.
        next = drop_->applied ? drop_->end : drop_->start;
        if (drop_->applied) {
            return next; // nothing else happens while off the transport
        }
    }
    if (!out_.empty()) {
        next = std::min(next, out_.front().due);
    }
    if (linkActive_ && config_.heartbeatInterval.count() > 0) {
        next = std::min(next, nextHeartbeat_);
    }
    if (linkActive_ && !streams_.empty()) {
        next = std::min(next, nextSample_);
    }
    return next;
}

// ---------------------------------------------------------------------------
// Time and restarts

void ModuleModel::advance(Clock::time_point now) {
    // lastNow_ remembers the latest time seen, because hostDisconnected takes no time of its own.
    lastNow_ = std::max(lastNow_, now);
    // When now lies past both start and end, the drop is applied and removed in the same call, so
    // the link state is still cleared for a restart shorter than the gap between calls.
    if (drop_ && !drop_->applied && now >= drop_->start) {
        drop_->applied = true;
        applyDrop(drop_->kind);
    }
    if (drop_ && drop_->applied && now >= drop_->end) {
        drop_.reset();
    }
    // Downstream modules are advanced before the presence check, so their own drops and timers run
    // on while the router is away.
    for (auto& below : downstream_) {
        below->advance(now);
    }
    if (!present(now)) {
        return;
    }
    // At most one heartbeat per call, queued with its planned time as due time. With interval 100,
    // nextHeartbeat_ 1000 and now 1350, one heartbeat is sent; 1100 is not after now, so the next
    // is set to 1450 rather than sending three late ones. A hung module sends none.
    if (linkActive_ && !hung_ && config_.heartbeatInterval.count() > 0 && now >= nextHeartbeat_) {
        sendHeartbeat(nextHeartbeat_);
        nextHeartbeat_ = sLater(nextHeartbeat_, config_.heartbeatInterval);
        if (nextHeartbeat_ <= now) {
            nextHeartbeat_ = sLater(now, config_.heartbeatInterval);
        }
    }
    // Samples follow the same catch-up rule as heartbeats: one round per call, then the schedule
    // moves to now plus the interval if it fell behind.
    if (linkActive_ && !streams_.empty() && now >= nextSample_) {
        sendSamples(nextSample_);
        nextSample_ = sLater(nextSample_, config_.streamInterval);
        if (nextSample_ <= now) {
            nextSample_ = sLater(now, config_.streamInterval);
        }
    }
}

// Reset returns to the boot mode, Load always enters the loader, Reboot leaves a running loader
// for firmware and otherwise returns to the boot mode, and Disconnect keeps the mode.
ModuleModel::Mode ModuleModel::modeAfter(DropKind kind) const {
    switch (kind) {
    case DropKind::Reset:
        return bootMode_;
    case DropKind::Load:
        return Mode::Loader;
    case DropKind::Reboot:
        return mode_ == Mode::Loader ? Mode::Firmware : bootMode_;
    case DropKind::Disconnect:
    case DropKind::None:
        break;
    }
    return mode_;
}

void ModuleModel::scheduleDrop(DropKind kind, Clock::time_point at) {
    // Only one drop exists at a time; requests while one is scheduled or in progress are ignored,
    // even a later Load or Reboot.
    if (drop_) {
        return; // already on its way down
    }
    drop_ = std::make_unique<Drop>();
    drop_->kind = kind;
    drop_->start = at;
    // The noreturn faults give the drop no end, so the module stays away until clearFaults sets
    // one.
    const bool gone = (kind == DropKind::Reboot && config_.faults.neverReturnAfterReboot) ||
                      (kind == DropKind::Load && config_.faults.neverReturnAfterLoad);
    drop_->end = gone ? Clock::time_point::max() : sLater(at, config_.restartTime);
}

void ModuleModel::clearFaults(Clock::time_point now) {
    // Drops and timers due by now are settled first, under the faults that still hold.
    advance(now);
    config_.faults = Faults{};
    // A fresh FaultState restarts every occasion count along with the emptied fault lists.
    faults_ = std::make_unique<FaultState>(config_.faults);
    for (auto& below : downstream_) {
        below->clearFaults(now);
    }
    // A module held away by a noreturn fault comes back one restart time from now.
    if (drop_ && drop_->end == Clock::time_point::max()) {
        drop_->end = sLater(now, config_.restartTime);
    }
    // A hung module is rebooted at once, now without faults, so it goes through an ordinary
    // restart.
    if (hung_) {
        hung_ = false;
        scheduleDrop(DropKind::Reboot, now);
    }
}

// Resets what belongs to the host's connection, including output not yet read and a half-received
// frame; firmware state such as mode, version, stored byte arrays and memories is kept.
void ModuleModel::clearLink() {
    out_.clear();
    outBytes_ = 0;
    frameState_ = FrameState::Address;
    frameData_.clear();
    linkActive_ = false;
    forceRoute_ = false;
    heartbeatsOutstanding_.clear();
    nextHeartbeatValue_ = 0;
    streams_.clear();
    receivingHeader_.clear();
    receiving_.clear();
}

void ModuleModel::applyDrop(DropKind kind) {
    ++counters_.drops;
    lastDrop_ = kind;
    clearLink();
    if (kind == DropKind::Disconnect) {
        return; // the transport went away; the firmware kept running
    }
    restartFirmware(kind);
}

void ModuleModel::restartFirmware(DropKind kind) {
    // next is computed before mode_ changes, because modeAfter reads mode_.
    const Mode next = modeAfter(kind);
    // Only a reboot out of the loader installs the next firmware: from then on resets boot into
    // firmware, with nextVersion and nextBuild when they are set.
    if (kind == DropKind::Reboot && mode_ == Mode::Loader) {
        bootMode_ = Mode::Firmware;
        if (config_.nextVersion) {
            version_ = *config_.nextVersion;
        }
        if (config_.nextBuild) {
            build_ = *config_.nextBuild;
        }
    }
    mode_ = next;
    // The upgrade session, routeToMe and a router address set through the router option do not
    // survive a restart.
    loaderStage_ = false;
    routeToMe_ = false;
    routerAddress_ = config_.routerAddress;
    prepared_ = false;
    pending_.clear();
    sum_ = 0;
}

// ---------------------------------------------------------------------------
// Bytes in and out

void ModuleModel::fromHost(const uint8_t* data, size_t length, Clock::time_point now) {
    // Due drops and timers are settled before the bytes are read, so bytes that arrive once a
    // module has gone off are lost.
    advance(now);
    if (!present(now) || data == nullptr) {
        return;
    }
    // The first bytes of a new link start the heartbeat clock: the first heartbeat is due one
    // interval after them.
    if (!linkActive_) {
        linkActive_ = true;
        nextHeartbeat_ = sLater(now, config_.heartbeatInterval);
    }
    for (size_t i = 0; i < length; ++i) {
        ++counters_.bytesFromHost;
        takeByte(data[i], now);
        // The cut compares the running total bytesFromHost and strikes at most once, as
        // disconnectDone_ stays set. With cut:10 and writes of 4 bytes, the third write processes
        // its second byte, schedules the disconnect at now and loses its last two bytes.
        const auto& cut = config_.faults.disconnectAfterBytes;
        if (cut && !disconnectDone_ && counters_.bytesFromHost >= *cut) {
            disconnectDone_ = true;
            scheduleDrop(DropKind::Disconnect, now);
        }
        if (!present(now)) {
            break; // the rest is lost with the link
        }
    }
}

// Copies due packets in order into out, up to capacity. A packet cut by the capacity ends the call
// and continues in the next: with capacity 4 and a 6-byte packet the first call returns 4 bytes,
// the next 2. The head packet blocks later ones even when those are due earlier.
size_t ModuleModel::toHost(uint8_t* out, size_t capacity, Clock::time_point now) {
    advance(now);
    size_t n = 0;
    while (present(now) && n < capacity && !out_.empty() && out_.front().due <= now) {
        Outgoing& head = out_.front();
        const size_t count = std::min(capacity - n, head.bytes.size() - head.taken);
        std::copy_n(head.bytes.begin() + ptrdiff_t(head.taken), count, out + n);
        head.taken += count;
        n += count;
        if (head.taken < head.bytes.size()) {
            break;
        }
        const DropKind restart = head.restartAfter;
        outBytes_ -= head.bytes.size();
        out_.pop_front();
        // A restarting reply takes effect only once the host has all of it; with a restart delay
        // of 0 the drop starts at now, present turns false and nothing queued behind the reply is
        // handed out.
        if (restart != DropKind::None) {
            scheduleDrop(restart, sLater(now, config_.restartDelay));
        }
    }
    return n;
}

void ModuleModel::hostDisconnected() {
    // A reply that would have restarted the module still does.
    for (const Outgoing& pending : out_) {
        if (pending.restartAfter != DropKind::None) {
            scheduleDrop(pending.restartAfter, sLater(lastNow_, config_.restartDelay));
            break;
        }
    }
    clearLink();
}

// Packets are an address byte, a length byte and that many data bytes.
void ModuleModel::takeByte(uint8_t byte, Clock::time_point now) {
    // A partial packet older than frameTimeout is abandoned before this byte is read, so the byte
    // is taken as a new address.
    if (frameState_ != FrameState::Address && now - frameStart_ > config_.frameTimeout) {
        ++counters_.framingErrors; // a stale partial packet
        frameState_ = FrameState::Address;
    }
    switch (frameState_) {
    case FrameState::Address:
        // Zero is never an address, and odd bytes are accepted only as kAddrMagic or
        // kAddrForceRoute; rejected bytes are skipped one by one until an address fits.
        if (byte == 0 ||
            ((byte & 1) && byte != wire::kAddrMagic && byte != wire::kAddrForceRoute)) {
            ++counters_.framingErrors;
            return;
        }
        frameAddress_ = byte;
        frameData_.clear();
        frameStart_ = now;
        frameState_ = FrameState::Length;
        return;
    case FrameState::Length:
        // A length beyond kMaxData abandons the packet; the next byte is read as an address again.
        if (byte > wire::kMaxData) {
            ++counters_.framingErrors;
            frameState_ = FrameState::Address;
            return;
        }
        frameLength_ = byte;
        // A zero length completes the packet at once, as for the address query, which carries no
        // data.
        if (byte > 0) {
            frameState_ = FrameState::Data;
            return;
        }
        break;
    case FrameState::Data:
        frameData_.push_back(byte);
        if (frameData_.size() < frameLength_) {
            return;
        }
        break;
    }
    // The state is reset before handling, so the next byte begins a fresh packet whatever the
    // handler does.
    frameState_ = FrameState::Address;
    handlePacket(frameAddress_, frameData_, now);
}

// Frames data as [address, length, data] and appends it to the output of the model that owns the
// transport: the upstream router when there is one, otherwise this model. A packet that would push
// the buffered bytes past kOutputLimit is discarded whole and counted on that link.
void ModuleModel::queue(uint8_t address, std::vector<uint8_t> data, Clock::time_point due,
                        DropKind restartAfter) {
    ModuleModel& link = upstream_ ? *upstream_ : *this;
    std::vector<uint8_t> bytes;
    bytes.reserve(data.size() + 2);
    bytes.push_back(address);
    bytes.push_back(uint8_t(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (link.outBytes_ + bytes.size() > kOutputLimit) {
        ++link.counters_.outputOverflows;
        return;
    }
    link.outBytes_ += bytes.size();
    link.out_.push_back(Outgoing{due, std::move(bytes), 0, restartAfter});
}

void ModuleModel::reply(const RequestKey& key, std::vector<uint8_t> data, Clock::time_point now,
                        DropKind restartAfter) {
    // Every fault list is walked in full, and each matching fault counts an occasion even when an
    // earlier one has already dropped the reply.
    const Faults& faults = config_.faults;
    bool dropped = false;
    for (size_t i = 0; i < faults.dropReplies.size(); ++i) {
        if (key.matches(faults.dropReplies[i].match) &&
            FaultState::hit(faults.dropReplies[i].count, faults_->drops[i])) {
            dropped = true;
        }
    }
    // Delays of all striking faults add up: two striking delay faults of 100 ms hold the reply
    // back 200 ms.
    std::chrono::milliseconds delay{0};
    for (size_t i = 0; i < faults.delayReplies.size(); ++i) {
        if (key.matches(faults.delayReplies[i].match) &&
            FaultState::hit(faults.delayReplies[i].count, faults_->delays[i])) {
            delay += faults.delayReplies[i].delay;
        }
    }
    for (size_t i = 0; i < faults.truncateReplies.size(); ++i) {
        const TruncateReplyFault& fault = faults.truncateReplies[i];
        // The occasion is counted before the length check, so a reply already short enough still
        // uses up a strike. With truncate:2 and a 5-byte reply only its first two data bytes are
        // kept, and queue writes length 2.
        if (key.matches(fault.match) && FaultState::hit(fault.count, faults_->truncates[i]) &&
            data.size() > fault.length) {
            data.resize(fault.length);
        }
    }
    // Behind a router the module restarts as soon as its reply is on the
    // bus; on its own transport once the host has taken the reply.
    const bool restartNow = restartAfter != DropKind::None && (dropped || upstream_);
    // A dropped reply that would have restarted the module still restarts it, restartDelay after
    // now, since no host read will come to wait for.
    if (restartNow) {
        scheduleDrop(restartAfter, sLater(now, config_.restartDelay));
        restartAfter = DropKind::None;
    }
    if (dropped) {
        ++counters_.droppedReplies;
        return;
    }
    queue(config_.address, std::move(data), sLater(now, delay), restartAfter);
}

void ModuleModel::sendHeartbeat(Clock::time_point at) {
    // Heartbeats are [heartbeat command, x]; without a fixed value x alternates, starting from
    // nextHeartbeatValue_, which clearLink sets to 0.
    uint8_t x = nextHeartbeatValue_;
    if (config_.heartbeatValue) {
        x = *config_.heartbeatValue;
    } else {
        nextHeartbeatValue_ ^= 1;
    }
    ++heartbeats_.sent;
    // Only the last kHeartbeatBacklog values wait for answers; an answer to an older one then
    // counts as bad.
    heartbeatsOutstanding_.push_back(x);
    if (heartbeatsOutstanding_.size() > kHeartbeatBacklog) {
        heartbeatsOutstanding_.pop_front();
    }
    queue(config_.address, {wire::kCmdHeartbeat, x}, at, DropKind::None);
}

// ---------------------------------------------------------------------------
// Packets

void ModuleModel::handlePacket(uint8_t address, const std::vector<uint8_t>& data,
                               Clock::time_point now) {
    // Every framed packet is logged, also when hung or meant for another address; a forwarded
    // packet is logged again by the module it reaches.
    hostPackets_.push_back(HostPacket{address, data});
    if (hostPackets_.size() > kHostPacketLog) {
        hostPackets_.pop_front();
    }
    if (hung_) {
        return;
    }
    // afterForceRouteOn_ holds only for the single packet that follows a force-route on, whatever
    // that packet is.
    const bool afterForceRouteOn = afterForceRouteOn_;
    afterForceRouteOn_ = false;
    if (address == wire::kAddrMagic) {
        // An empty packet to the magic address is the address query, answered by an empty packet
        // from this module's address; anything else sent there gets no answer.
        if (data.empty()) {
            reply(RequestKey::forSync(), {}, now);
            // The owed LOAD reply is queued right after the query's answer without passing through
            // reply, so no fault applies to it; owedLoadReply_ stays set here, so each such query
            // sends it again.
            if (owedLoadReply_ && afterForceRouteOn) {
                // Until the host asks for something else: a query answered
                // while the host still synchronises is lost in its framing.
                queue(config_.address, {wire::kCmdUpgrade, wire::kUpLoad}, now, DropKind::None);
            }
        }
        return;
    }
    if (address == wire::kAddrForceRoute) {
        // Only a one-byte 0 or 1 changes the force-route; other payloads are ignored without an
        // answer.
        if (data.size() == 1 && data[0] <= 1) {
            forceRoute_ = data[0] == 1;
            afterForceRouteOn_ = forceRoute_;
        }
        return;
    }
    if (address == config_.address) {
        // Any own request other than a heartbeat answer ends the wait for the late LOAD reply.
        if (!data.empty() && data[0] != wire::kCmdHeartbeat) {
            owedLoadReply_ = false;
        }
        handleOwn(data, now);
        return;
    }
    // Other addresses are forwarded only by a router in firmware with its route open, and only to
    // a module that is present; everything else is counted as unrouted. The module answers through
    // its own reply, which queues on this router's link.
    ModuleModel* below = isRouter() && routeOpen() ? downstreamAt(address) : nullptr;
    if (below && below->present(now)) {
        below->handlePacket(address, data, now);
        return;
    }
    ++counters_.unrouted;
}

void ModuleModel::handleOwn(const std::vector<uint8_t>& data, Clock::time_point now) {
    if (data.empty()) {
        return;
    }
    const RequestKey key = RequestKey::of(data);
    switch (data[0]) {
    case wire::kCmdHeartbeat:
        handleHeartbeatAnswer(data);
        return;
    case wire::kCmdSystem:
        handleSystem(data, key, now);
        return;
    case wire::kCmdI2C:
        handleI2C(data, key, now);
        return;
    case wire::kCmdDebug:
        // The debug command echoes its request unchanged.
        reply(key, data, now);
        return;
    case wire::kCmdDescribe:
        handleDescribe(data, key, now);
        return;
    case wire::kCmdUpgrade:
        handleUpgrade(data, key, now);
        return;
    case wire::kCmdStream:
        // Without a stream interval the stream command falls through to the unknown-class answer
        // below.
        if (config_.streamInterval.count() > 0) {
            handleStream(data, key, now);
            return;
        }
        break;
    default:
        // Commands listed in bytes= are handled as byte-array classes; other commands fall
        // through.
        if (config_.byteArrayCommands.count(data[0]) != 0) {
            handleByteArray(data, key, now);
            return;
        }
        break;
    }
    // An entity request for a class this module does not have.
    if (!wire::isNonEntityCommand(data[0]) && data.size() >= 3 && (data[2] & wire::kIndexRequest)) {
        const uint8_t flags = data[1] & wire::kOptionAck;
        if (flags == wire::kOptionGet || flags == wire::kOptionSet) {
            const uint8_t option = data[1] & wire::kOptionMask;
            reply(key,
                  {data[0], flags == wire::kOptionGet ? option : uint8_t(option | wire::kOptionAck),
                   uint8_t((data[2] & wire::kIndexMask) | wire::kIndexError),
                   wire::kErrInvalidEntity},
                  now);
        }
    }
}

// [93, option | 0x80, 0x20 | index, key (4 bytes)]: start (option 1) or
// stop (option 2) the stream of the key; acknowledged [93, option | 0xC0,
// index].
void ModuleModel::handleStream(const std::vector<uint8_t>& data, const RequestKey& key,
                               Clock::time_point now) {
    // Packets without the request flag or shorter than three bytes are ignored.
    if (data.size() < 3 || !(data[2] & wire::kIndexRequest)) {
        return;
    }
    const uint8_t option = data[1] & wire::kOptionMask;
    const uint8_t index = data[2] & wire::kIndexMask;
    const bool set = (data[1] & wire::kOptionAck) == wire::kOptionSet;
    // Only sets of start or stop are supported; a get is answered without ack flags and a set of
    // another option with them, both with an invalid-option error.
    if (!set || (option != wire::kStreamStart && option != wire::kStreamStop)) {
        const uint8_t replyOption = set ? uint8_t(option | wire::kOptionAck) : option;
        reply(key,
              {wire::kCmdStream, replyOption, uint8_t(index | wire::kIndexError),
               wire::kErrInvalidOption},
              now);
        return;
    }
    const uint8_t replyOption = uint8_t(option | wire::kOptionAck);
    // A start or stop must carry exactly the four key bytes after the header; longer packets are
    // refused as well as shorter ones.
    if (data.size() != 7) {
        reply(key,
              {wire::kCmdStream, replyOption, uint8_t(index | wire::kIndexError),
               wire::kErrShortCommand},
              now);
        return;
    }
    const uint32_t streamKey = sGet32(data, 3);
    auto found = std::find(streams_.begin(), streams_.end(), streamKey);
    // Starting a running key or stopping an idle one is acknowledged without change. The first key
    // starts the sample clock one interval from now; adding a key to a running set leaves the
    // clock alone.
    if (option == wire::kStreamStart && found == streams_.end()) {
        if (streams_.empty()) {
            nextSample_ = sLater(now, config_.streamInterval);
        }
        streams_.push_back(streamKey);
    } else if (option == wire::kStreamStop && found != streams_.end()) {
        streams_.erase(found);
    }
    reply(key, {wire::kCmdStream, replyOption, index}, now);
}

// One sample of every key streamed, of a 32-bit value counting the samples.
void ModuleModel::sendSamples(Clock::time_point at) {
    // The stamp is the planned sample time in milliseconds since the clock's epoch, sent as two
    // 32-bit words, high word first.
    const uint64_t stamp = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
    // Each key packs the command in bits 16 to 23, the option in bits 8 to 15 and the index in
    // bits 0 to 7, masked to their ranges; a field equal to kAnyField is sent as 0. A sample is
    // [command, option, index with stream flag, kSampleInt, 0, stamp high, stamp low, count], 17
    // bytes.
    for (uint32_t streamKey : streams_) {
        auto field = [&](int shift) {
            const uint8_t value = uint8_t(streamKey >> shift);
            return value == wire::kAnyField ? uint8_t(0) : value;
        };
        std::vector<uint8_t> sample{field(16), uint8_t(field(8) & wire::kOptionMask),
                                    uint8_t((field(0) & wire::kIndexMask) | wire::kIndexStream),
                                    wire::kSampleInt, 0};
        sPut32(sample, uint32_t(stamp >> 32));
        sPut32(sample, uint32_t(stamp));
        // One counter runs across all keys: with two keys a round sends counts n + 1 and n + 2.
        sPut32(sample, uint32_t(++samplesSent_));
        queue(config_.address, std::move(sample), at, DropKind::None);
    }
}

// A set carries one chunk per packet: [command, option | 0x80, index | 0x20,
// chunk, sequence]; the last packet is acknowledged. A get answers the
// array in packets of the same layout.
void ModuleModel::handleByteArray(const std::vector<uint8_t>& data, const RequestKey& key,
                                  Clock::time_point now) {
    // Packets without the request flag or shorter than three bytes are ignored; arrays are stored
    // by command, option and index.
    if (data.size() < 3 || !(data[2] & wire::kIndexRequest)) {
        return;
    }
    const uint8_t flags = data[1] & wire::kOptionAck;
    const uint8_t option = data[1] & wire::kOptionMask;
    const uint8_t index = data[2] & wire::kIndexMask;
    const ByteArrayKey arrayKey{data[0], option, index};
    // A get always answers at least one packet; an array never set gives one packet with no bytes
    // and sequence 0. With a chunk size C and 2C + 1 bytes, three packets carry sequences 0, 1 and
    // 2, the first two with the more flag.
    if (flags == wire::kOptionGet) {
        const auto stored = byteArrays_.find(arrayKey);
        const std::vector<uint8_t> bytes =
            stored != byteArrays_.end() ? stored->second : std::vector<uint8_t>{};
        size_t at = 0;
        uint8_t sequence = 0;
        do {
            const size_t count = std::min<size_t>(wire::kBytesChunk, bytes.size() - at);
            // Replies carry the bare option and index, without request or ack flags.
            std::vector<uint8_t> packet{data[0], option, index};
            packet.insert(packet.end(), bytes.begin() + ptrdiff_t(at),
                          bytes.begin() + ptrdiff_t(at + count));
            at += count;
            packet.push_back(uint8_t(sequence++ | (at < bytes.size() ? wire::kBytesMore : 0)));
            reply(key, std::move(packet), now);
        } while (at < bytes.size());
        return;
    }
    if (flags != wire::kOptionSet) {
        return;
    }
    const uint8_t replyOption = uint8_t(option | wire::kOptionAck);
    auto fail = [&](uint8_t code) {
        receivingHeader_.clear();
        receiving_.clear();
        reply(key, {data[0], replyOption, uint8_t(index | wire::kIndexError), code}, now);
    };
    if (data.size() < 4) {
        fail(wire::kErrShortCommand);
        return;
    }
    // The last byte of each set packet holds the sequence and the more flag; the bytes between the
    // three-byte header and it are the chunk, which may be empty.
    const uint8_t last = data.back();
    const uint8_t sequence = last & wire::kBytesSequence;
    const std::vector<uint8_t> header(data.begin(), data.begin() + 3);
    // Sequence 0 starts a new transfer and discards any unfinished one. A later packet must repeat
    // the exact header, flags included, and carry the next sequence; otherwise the transfer is
    // dropped with a packet error.
    if (sequence == 0) {
        receivingHeader_ = header;
        receiving_.clear();
        receivingNext_ = 0;
    } else if (receivingHeader_ != header || sequence != receivingNext_) {
        fail(wire::kErrPacket);
        return;
    }
    receiving_.insert(receiving_.end(), data.begin() + 3, data.end() - 1);
    receivingNext_ = uint8_t(sequence + 1);
    // Intermediate packets are not acknowledged; only the final one stores the array, replacing
    // any earlier value.
    if (last & wire::kBytesMore) {
        return; // more to come: nothing to answer yet
    }
    byteArrays_[arrayKey] = receiving_;
    receivingHeader_.clear();
    receiving_.clear();
    reply(key, {data[0], replyOption, index}, now);
}

void ModuleModel::handleHeartbeatAnswer(const std::vector<uint8_t>& data) {
    // A good answer is the heartbeat value plus 2, modulo 256, matched against the outstanding
    // values from the oldest; a match forgets that value and every older one, which count neither
    // good nor bad. With outstanding [0, 1, 0] an answer of 3 matches the 1 and leaves [0]. Any
    // other answer or length counts as bad.
    if (data.size() == 2) {
        for (size_t i = 0; i < heartbeatsOutstanding_.size(); ++i) {
            if (uint8_t(heartbeatsOutstanding_[i] + 2) == data[1]) {
                ++heartbeats_.good;
                heartbeatsOutstanding_.erase(heartbeatsOutstanding_.begin(),
                                             heartbeatsOutstanding_.begin() + ptrdiff_t(i) + 1);
                return;
            }
        }
    }
    ++heartbeats_.bad;
}

bool ModuleModel::hasSystemOption(uint8_t option, bool get) const {
    // Options listed in without= are missing for get and set alike. Module, version, model and
    // serial are get-only, the router address can be read and set, reset and routeToMe are
    // set-only, and the unique identifier exists only for a get in the loader.
    if (config_.withoutOptions.count(option)) {
        return false;
    }
    switch (option) {
    case wire::kSysModule:
    case wire::kSysVersion:
    case wire::kSysModel:
    case wire::kSysSerial:
        return get;
    case wire::kSysRouter:
        return true;
    case wire::kSysReset:
    case wire::kSysRouteToMe:
        return !get;
    case wire::kSysUniqueId:
        return get && mode_ == Mode::Loader;
    default:
        return false;
    }
}

void ModuleModel::handleSystem(const std::vector<uint8_t>& data, const RequestKey& key,
                               Clock::time_point now) {
    // A packet whose flags are neither get nor set is ignored as well.
    if (data.size() < 3 || !(data[2] & wire::kIndexRequest)) {
        return; // not a request from the host
    }
    const uint8_t flags = data[1] & wire::kOptionAck;
    if (flags != wire::kOptionGet && flags != wire::kOptionSet) {
        return;
    }
    const bool get = flags == wire::kOptionGet;
    const uint8_t option = data[1] & wire::kOptionMask;
    const uint8_t index = data[2] & wire::kIndexMask;
    const uint8_t replyOption = get ? option : uint8_t(option | wire::kOptionAck);

    auto fail = [&](uint8_t code) {
        reply(key, {wire::kCmdSystem, replyOption, uint8_t(index | wire::kIndexError), code}, now);
    };
    auto value = [&](std::vector<uint8_t> bytes) {
        std::vector<uint8_t> out{wire::kCmdSystem, replyOption, index};
        out.insert(out.end(), bytes.begin(), bytes.end());
        reply(key, std::move(out), now);
    };
    auto u32 = [](uint32_t v) {
        std::vector<uint8_t> bytes;
        sPut32(bytes, v);
        return bytes;
    };

    // The system class has only index 0; any other index is an invalid entity.
    if (index != 0) {
        fail(wire::kErrInvalidEntity);
        return;
    }
    if (!hasSystemOption(option, get)) {
        fail(wire::kErrInvalidOption);
        return;
    }
    switch (option) {
    case wire::kSysModule:
        value({config_.address});
        return;
    case wire::kSysRouter:
        if (get) {
            value({routerAddress_});
        } else if (data.size() < 4) {
            fail(wire::kErrShortCommand);
        } else {
            // The new router address is stored as sent, without checks, until the next restart.
            routerAddress_ = data[3];
            value({});
        }
        return;
    case wire::kSysVersion:
        value(u32(version_));
        return;
    case wire::kSysModel:
        value({config_.model});
        return;
    case wire::kSysSerial:
        value(u32(serialNumber()));
        return;
    case wire::kSysReset:
        // The reset reply restarts the module once the host has taken it, or at once when it is
        // behind a router or the reply is dropped.
        reply(key, {wire::kCmdSystem, replyOption, index}, now, DropKind::Reset);
        return;
    case wire::kSysRouteToMe:
        if (data.size() < 4) {
            fail(wire::kErrShortCommand);
            return;
        }
        routeToMe_ = data[3] != 0;
        value({});
        return;
    case wire::kSysUniqueId:
        // The word number runs from 0 to 3 and counts from the end of uniqueId: word 0 returns
        // uniqueId[3], word 3 returns uniqueId[0].
        if (data.size() < 4) {
            fail(wire::kErrShortCommand);
        } else if (data[3] > 3) {
            fail(wire::kErrInvalidOption);
        } else {
            value(u32(config_.uniqueId[3 - data[3]]));
        }
        return;
    default:
        fail(wire::kErrInvalidOption);
        return;
    }
}

void ModuleModel::handleI2C(const std::vector<uint8_t>& data, const RequestKey& key,
                            Clock::time_point now) {
    // Requests are [I2C command, index, bus address, ...]; shorter ones are ignored. The status
    // byte of an error has the high bit set over the error code.
    if (data.size() < 4) {
        return;
    }
    const uint8_t index = data[1];
    const uint8_t busAddress = data[2];
    // A four-byte request to bus address 1 sets the pull-up, and its value is echoed in the reply.
    const bool pullup = data.size() == 4 && busAddress == 1;
    auto answer = [&](uint8_t third, uint8_t status) {
        reply(key, {wire::kCmdI2C, index, busAddress, third, status}, now);
    };
    auto error = [](uint8_t code) { return uint8_t(0x80 | code); };

    // Only a router in firmware with index 0 has an I2C bus.
    if (!isRouter() || index != 0) {
        answer(pullup ? data[3] : 0, error(wire::kErrInvalidEntity));
        return;
    }
    if (pullup) {
        i2cPullup_ = data[3];
        answer(data[3], wire::kErrNone);
        return;
    }
    if (data.size() < 5) {
        answer(0, error(wire::kErrShortCommand));
        return;
    }
    const uint8_t length = data[3];
    const uint8_t speed = data[4];
    // An even bus address writes, an odd one reads.
    const bool write = (busAddress & 1) == 0;
    if (speed > 3) {
        answer(0, error(wire::kErrRange));
        return;
    }
    // At most 23 bytes move per transfer, and a write must carry exactly length bytes after the
    // first five bytes.
    if (length > 23 || (write && data.size() - 5 != length)) {
        answer(0, error(wire::kErrSize));
        return;
    }
    // The low bit is cleared to find the module, so a read of 5 and a write of 4 both address the
    // module at 4. A missing or absent module, or one with the noack fault, is not found.
    ModuleModel* target = downstreamAt(uint8_t(busAddress & 0xFE));
    if (target == nullptr || !target->present(now) || target->config_.faults.ignoreI2CProbe) {
        answer(0, error(wire::kErrNotFound));
        return;
    }
    // A module acknowledges its bus address; a read finds nothing waiting.
    answer(0, wire::kErrNone);
}

void ModuleModel::handleDescribe(const std::vector<uint8_t>& data, const RequestKey& key,
                                 Clock::time_point now) {
    // Requests shorter than two bytes are ignored, as are unknown sub-commands and requests too
    // short for theirs.
    if (data.size() < 2) {
        return;
    }
    // The reply starts as a copy of the request and is then cut to its echoed prefix and extended
    // with the answer.
    std::vector<uint8_t> out(data.begin(), data.end());
    switch (data[1]) {
    // The build answer is [describe command, sub-command, build as four bytes].
    case wire::kDescribeBuild:
        out.resize(2);
        sPut32(out, build_);
        break;
    case wire::kDescribeHasEntity: {
        if (data.size() < 6) {
            return;
        }
        const uint8_t command = data[2];
        const uint8_t option = data[3] & wire::kOptionMask;
        // With get flags only the get direction is checked, with set flags only the set direction,
        // and with any other value either direction suffices.
        const uint8_t kind = data[5] & wire::kOptionAck; // get, set, or either
        bool has = false;
        // Only index 0 exists. For the system class the answer follows hasSystemOption; the
        // upgrade class and a router's I2C class report every option as present.
        if ((data[4] & wire::kIndexMask) == 0) {
            if (command == wire::kCmdSystem) {
                has = (kind != wire::kOptionSet && hasSystemOption(option, true)) ||
                      (kind != wire::kOptionGet && hasSystemOption(option, false));
            } else {
                has = command == wire::kCmdUpgrade || (command == wire::kCmdI2C && isRouter());
            }
        }
        out.resize(5);
        out.push_back(has ? 1 : 0);
        break;
    }
    case wire::kDescribeClassQuantity: {
        if (data.size() < 3) {
            return;
        }
        const uint8_t command = data[2];
        // One entity for the system class, the upgrade class and a router's I2C class; every other
        // class reports 0.
        const bool one = command == wire::kCmdSystem || command == wire::kCmdUpgrade ||
                         (command == wire::kCmdI2C && isRouter());
        out.resize(3);
        out.push_back(one ? 1 : 0);
        break;
    }
    case wire::kDescribeSubClassQuantity:
    case wire::kDescribeEntityGroup:
        if (data.size() < 4) {
            return;
        }
        // Sub-class quantities and entity groups are always answered with 0.
        out.resize(4);
        out.push_back(0);
        break;
    default:
        return;
    }
    reply(key, std::move(out), now);
}

void ModuleModel::handleUpgrade(const std::vector<uint8_t>& data, const RequestKey& key,
                                Clock::time_point now) {
    // DATA is accepted only after a successful PREPARE, and SUM and WRITE work on what DATA
    // gathered since; requests without a sub-command are ignored. Status replies are [upgrade
    // command, status, code, extra bytes].
    if (data.size() < 2) {
        return;
    }
    auto status = [&](uint8_t code, std::vector<uint8_t> more = {}) {
        std::vector<uint8_t> out{wire::kCmdUpgrade, wire::kUpStatus, code};
        out.insert(out.end(), more.begin(), more.end());
        reply(key, std::move(out), now);
    };
    switch (data[1]) {
    case wire::kUpInit: {
        // A new loader is on its way. A loader that runs already (left in
        // it by an update that failed in its firmware stage) takes it too,
        // and starts it on LOAD: only the loader stage begins with INIT.
        loaderMemory_.clear();
        // loaderStage_ sends the following data straight to loader memory; it lasts until the next
        // restart.
        loaderStage_ = true;
        prepared_ = false;
        pending_.clear();
        sum_ = 0;
        std::vector<uint8_t> out{wire::kCmdUpgrade, wire::kUpInit};
        sPut32(out, config_.loadBase);
        reply(key, std::move(out), now);
        return;
    }
    case wire::kUpPrepare: {
        const std::vector<uint8_t> blockSize{uint8_t(config_.blockSize >> 8),
                                             uint8_t(config_.blockSize)};
        // Each PREPARE ends the previous block before its checks, so a short or refused PREPARE
        // leaves nothing prepared and later DATA is refused. The block size is returned either
        // way, most significant byte first.
        prepared_ = false;
        pending_.clear();
        sum_ = 0;
        if (data.size() < 7) {
            status(wire::kErrShortCommand, blockSize);
            return;
        }
        if (FaultState::hit(config_.faults.refusePrepare, faults_->prepares)) {
            status(wire::kErrPermission, blockSize);
            return;
        }
        prepared_ = true;
        // Data go straight to loader memory when the firmware runs or after INIT; a running loader
        // without INIT buffers them in pending_ for WRITE to commit into firmware memory.
        toLoader_ = mode_ == Mode::Firmware || loaderStage_;
        writeAddress_ = sGet32(data, 3);
        // data[2] is recorded as given, together with the address and destination of this block.
        prepares_.push_back(Prepared{data[2], writeAddress_, toLoader_});
        status(wire::kErrNone, blockSize);
        return;
    }
    case wire::kUpData: {
        // n counts the bytes after the two header bytes, which may be none.
        const size_t n = data.size() - 2;
        uint8_t accepted = uint8_t(n);
        const bool wrong = FaultState::hit(config_.faults.wrongDataCount, faults_->dataPackets);
        // The badcount fault reports one byte short, or 1 for an empty packet, and stores nothing.
        if (wrong) {
            accepted = uint8_t(n > 0 ? n - 1 : 1);
        } else if (!prepared_ || (!toLoader_ && config_.blockSize > 0 &&
                                  pending_.size() + n > config_.blockSize)) {
            accepted = 0;
        } else {
            const uint8_t* bytes = data.data() + 2;
            for (size_t i = 0; i < n; ++i) {
                // The sum is a 32-bit byte sum that wraps, over the bytes accepted since the last
                // PREPARE, SUM, WRITE, INIT or restart.
                sum_ += bytes[i];
            }
            if (toLoader_) {
                loaderMemory_.write(writeAddress_, bytes, n);
                writeAddress_ += uint32_t(n);
            } else {
                pending_.insert(pending_.end(), bytes, bytes + n);
            }
        }
        reply(key, {wire::kCmdUpgrade, wire::kUpData, accepted}, now);
        return;
    }
    case wire::kUpSum: {
        // SUM reports the running sum and clears it; without a prepared block the status is
        // not-ready, still followed by the sum.
        uint32_t sum = sum_;
        sum_ = 0;
        if (FaultState::hit(config_.faults.wrongSum, faults_->sums)) {
            sum += 1;
        }
        std::vector<uint8_t> bytes;
        sPut32(bytes, sum);
        status(prepared_ ? wire::kErrNone : wire::kErrNotReady, bytes);
        return;
    }
    case wire::kUpWrite: {
        sum_ = 0;
        if (data.size() < 4) {
            status(wire::kErrShortCommand);
            return;
        }
        if (!prepared_) {
            status(wire::kErrNotReady);
            return;
        }
        // The count is big-endian in bytes 2 and 3. For buffered data it commits that many of the
        // oldest pending bytes to firmware memory at the write address and moves the address on;
        // data already in loader memory are only acknowledged.
        const uint16_t count = uint16_t((data[2] << 8) | data[3]);
        if (!toLoader_) {
            if (count > pending_.size()) {
                status(wire::kErrSize);
                return;
            }
            firmwareMemory_.write(writeAddress_, pending_.data(), count);
            writes_.push_back(Commit{writeAddress_, count});
            writeAddress_ += count;
            pending_.erase(pending_.begin(), pending_.begin() + count);
        }
        status(wire::kErrNone);
        return;
    }
    case wire::kUpLoad: {
        // The noreturn:load fault overrides load=stay, so a module meant to stay away leaves the
        // link.
        const bool stay = config_.loadKeepsLink && !config_.faults.neverReturnAfterLoad;
        // With the late-load fault the reply is withheld and counted as dropped; handlePacket
        // sends it after an address query that follows a force-route on.
        if (config_.faults.lateLoadReply) {
            owedLoadReply_ = true;
            ++counters_.droppedReplies;
            if (!stay) {
                scheduleDrop(DropKind::Load, sLater(now, config_.restartDelay));
            }
        } else {
            reply(key, {wire::kCmdUpgrade, wire::kUpLoad}, now,
                  stay ? DropKind::None : DropKind::Load);
        }
        // Staying switches to the loader at once without dropping the link; restartFirmware also
        // ends the loader stage and clears the upgrade session.
        if (stay) {
            restartFirmware(DropKind::Load); // the loader runs on the same link
        }
        return;
    }
    case wire::kUpReboot:
        // REBOOT gets no reply. The hang fault keeps the module present but makes handlePacket
        // ignore every packet and stops heartbeats, until clearFaults reboots it.
        if (config_.faults.hangAfterReboot) {
            hung_ = true;
            return;
        }
        scheduleDrop(DropKind::Reboot, sLater(now, config_.restartDelay));
        return;
    default:
        return;
    }
}

} // namespace qbsim
