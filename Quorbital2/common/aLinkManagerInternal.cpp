/*
 * Keeps the process-wide table of link entries: a singly linked list of shared entries, newest at
 * the head, guarded by one mutex that every aLinkManager_ function holds through sLocked for its
 * whole call. Entries are found by module (transport, identifier and, for TCP/IP and TETHRA, also
 * port) or by id. An entry marked closing is still found by module but no longer by id. A creator
 * goes through aLinkManager_Acquire, which adds an empty entry, shares a ready one, or polls until
 * a pending one settles; Release marks the last holder's entry closing and Remove unlinks it.
 */
#include "aLinkManagerInternal.h"

#include "aMutex.h"
#include "aTime.h"

#include <chrono>
#include <limits>
#include <new>

namespace {

// How often a creator looks again at a link being created or torn down.
constexpr uint32_t sWaitMs = 10;

// The list head, the next id to hand out (from 1, only growing) and the counter from which client
// links take their index.
struct sTable {
    aMutex* lock = nullptr;
    aLinkEntryRef head;
    int32_t nextId = 1;
    int32_t clientCounter = 0;
};

// The table, made on first use and kept until the process ends (link threads
// may still look at it while the process exits).
sTable& sGetTable() {
    // A function-local static initialiser runs once even when several threads call first, so
    // exactly one table and one mutex exist.
    static sTable* table = [] {
        auto* made = new sTable;
        made->lock = aMutex_Create("aLink_Managed");
        return made;
    }();
    return *table;
}

// Holds the table mutex for its own lifetime; copying is deleted so each lock is released exactly
// once.
class sLocked {
public:
    sLocked() : table_(sGetTable()) { aMutex_Lock(table_.lock); }
    ~sLocked() { aMutex_Unlock(table_.lock); }
    sLocked(const sLocked&) = delete;
    sLocked& operator=(const sLocked&) = delete;
    sTable* operator->() { return &table_; }

private:
    sTable& table_;
};

bool sSameModule(const aLinkManaged& entry, linkType type, uint32_t identifier, uint32_t port) {
    if (entry.type != type || entry.identifier != identifier) {
        return false;
    }
    // One address may serve several modules on different ports.
    return (type != TCPIP && type != TETHRA) || entry.port == port;
}

// Under the lock: the entry of the module, being torn down or not.
aLinkEntryRef sFindModule(sLocked& table, linkType type, uint32_t identifier, uint32_t port) {
    // Closing entries match too, so Acquire sees a module being torn down and waits instead of
    // adding a second entry for it.
    for (aLinkEntryRef e = table->head; e; e = e->next) {
        if (sSameModule(*e, type, identifier, port)) {
            return e;
        }
    }
    return nullptr;
}

// Under the lock: the live entry with this id.
aLinkEntryRef sFindId(sLocked& table, int32_t id) {
    for (aLinkEntryRef e = table->head; e; e = e->next) {
        if (e->id == id) {
            // Ids are unique, so the first match decides; a closing entry answers null without
            // searching on.
            return e->closing ? nullptr : e;
        }
    }
    return nullptr;
}

// Under the lock: a new entry with a new id and an empty record at the head.
aLinkEntryRef sAdd(sLocked& table, linkType type, uint32_t identifier, uint32_t port) {
    // Once nextId reaches INT32_MAX no entry can be made, since going past it would overflow or
    // bring back an old id.
    if (table->nextId == std::numeric_limits<int32_t>::max()) {
        return nullptr; // ids are never reused
    }
    aLinkEntryRef entry;
    try {
        entry = std::make_shared<aLinkManaged>();
        // If this allocation throws, the entry made above is freed by its shared pointer going out
        // of scope.
        entry->link = new aLinkRecord;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Post-increment: the first entry gets id 1, the next 2.
    entry->id = table->nextId++;
    entry->type = type;
    entry->identifier = identifier;
    entry->port = port;
    entry->next = table->head;
    table->head = entry;
    return entry;
}

} // namespace

aLinkManaged::aLinkManaged()
    : id(0), parentId(0), server(nullptr), identifier(0), port(0), clientIndex(0), type(INVALID),
      useCount(0), link(nullptr), ready(false), closing(false) {}

aLinkManaged::~aLinkManaged() {
    // The record lives as long as the last shared reference to the entry, which a caller may still
    // hold after Remove.
    delete link;
}

aLinkManager_Acquired aLinkManager_Acquire(const aLinkManager_Key& key, bool mayAdd,
                                           bool onLinkThread) {
    // The deadline is fixed before the first look, so the whole wait is bounded by
    // aLINK_CREATE_WAIT_MS, not each poll.
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(aLINK_CREATE_WAIT_MS);
    for (;;) {
        {
            // The lock is held for one look only and released before sleeping, so the thread
            // creating or closing the entry can change it meanwhile.
            sLocked table;
            aLinkEntryRef found = sFindModule(table, key.type, key.identifier, key.port);
            if (!found) {
                if (!mayAdd) {
                    return {nullptr, false, false};
                }
                return {sAdd(table, key.type, key.identifier, key.port), false, false};
            }
            // A ready, live entry is shared. With a server attached it is answered without
            // counting a use. Otherwise its count is raised, for example from 1 to 2, unless it is
            // already at the int16 maximum, which answers nothing.
            if (found->ready && !found->closing) {
                if (found->server != nullptr) {
                    return {found, true, true};
                }
                if (found->useCount == std::numeric_limits<int16_t>::max()) {
                    return {nullptr, false, false};
                }
                found->useCount++;
                return {found, true, false};
            }
            if (found->closing && onLinkThread) {
                return {nullptr, false, false};
            }
        }
        // An entry still being created, or closing as seen from another thread, lands here and is
        // looked at again every 10 ms until the deadline.
        if (std::chrono::steady_clock::now() >= giveUp) {
            return {nullptr, false, false};
        }
        aTime_MSSleep(sWaitMs);
    }
}

aLinkEntryRef aLinkManager_Add(linkType type, uint32_t identifier, uint32_t port) {
    sLocked table;
    return sAdd(table, type, identifier, port);
}

// Written under the table lock because Acquire reads it under the same lock on other threads.
void aLinkManager_SetReady(const aLinkEntryRef& entry) {
    sLocked table;
    entry->ready = true;
}

void aLinkManager_SetUseCount(const aLinkEntryRef& entry, int16_t useCount) {
    sLocked table;
    entry->useCount = useCount;
}

aLinkEntryRef aLinkManager_Find(int32_t id) {
    sLocked table;
    return sFindId(table, id);
}

aLinkEntryRef aLinkManager_FindByIdentifier(linkType type, uint32_t identifier, uint32_t port) {
    sLocked table;
    aLinkEntryRef found = sFindModule(table, type, identifier, port);
    return found && !found->closing ? found : nullptr;
}

int32_t aLinkManager_GetUseCount(int32_t id) {
    sLocked table;
    aLinkEntryRef found = sFindId(table, id);
    // -1 tells an unknown or closing id apart from a live entry whose count is 0.
    return found ? found->useCount : -1;
}

size_t aLinkManager_Count() {
    sLocked table;
    size_t count = 0;
    for (aLinkEntryRef e = table->head; e; e = e->next) {
        count++;
    }
    return count;
}

aLinkEntryRef aLinkManager_Release(int32_t id, bool* last) {
    sLocked table;
    *last = false;
    aLinkEntryRef found = sFindId(table, id);
    if (found) {
        found->useCount--;
        // Testing <= 0 also closes an entry that was never counted: added at 0 and released by a
        // failed creator, it goes to -1 and this caller is the last. Being closing, it is then
        // hidden from Find, so a second release of the same id answers null.
        if (found->useCount <= 0) {
            found->closing = true;
            *last = true;
        }
    }
    return found;
}

void aLinkManager_Remove(const aLinkEntryRef& entry) {
    sLocked table;
    // Stepping through a pointer to each link unlinks the head and inner entries alike; an entry
    // not in the list is ignored.
    aLinkEntryRef* at = &table->head;
    while (*at) {
        if (*at == entry) {
            *at = entry->next;
            // Clearing next drops the removed entry's hold on the rest of the list.
            entry->next.reset();
            return;
        }
        at = &(*at)->next;
    }
}

int32_t aLinkManager_TakeClientIndex() {
    sLocked table;
    return table->clientCounter++;
}

aLinkEntryRef aLinkManager_AddClient(uint32_t ipAddress, uint32_t port) {
    sLocked table;
    aLinkEntryRef entry = sAdd(table, TETHRA, ipAddress, port);
    if (entry) {
        // Shares the counter with aLinkManager_TakeClientIndex, so no index is answered twice by
        // the two.
        entry->clientIndex = table->clientCounter++;
    }
    return entry;
}

bool aLinkManager_AddUse(int32_t id) {
    sLocked table;
    aLinkEntryRef found = sFindId(table, id);
    // Unknown and closing ids cannot be shared; the int16 limit keeps the count from overflowing.
    if (!found || found->useCount == std::numeric_limits<int16_t>::max()) {
        return false;
    }
    found->useCount++;
    return true;
}

bool aLinkManager_SetParent(int32_t id, int32_t parentId) {
    sLocked table;
    aLinkEntryRef found = sFindId(table, id);
    if (!found) {
        return false;
    }
    found->parentId = parentId;
    return true;
}

bool aLinkManager_AttachServer(const aLinkEntryRef& entry, aServer* server) {
    sLocked table;
    // A server attaches only to a live entry held by exactly one user and without a server yet.
    if (!entry || entry->closing || entry->server != nullptr || entry->useCount != 1) {
        return false;
    }
    entry->server = server;
    return true;
}

bool aLinkManager_DetachServer(const aLinkEntryRef& entry, aServer* server) {
    sLocked table;
    // Only the server that is attached can detach; any other pointer leaves the entry unchanged.
    if (!entry || server == nullptr || entry->server != server) {
        return false;
    }
    entry->server = nullptr;
    return true;
}

aServer* aLinkManager_GetServer(const aLinkEntryRef& entry) {
    sLocked table;
    return entry ? entry->server : nullptr;
}

aServer* aLinkManager_TakeServer(const aLinkEntryRef& entry) {
    sLocked table;
    if (!entry) {
        return nullptr;
    }
    aServer* server = entry->server;
    // Cleared under the lock, so of two callers only one gets the server back.
    entry->server = nullptr;
    return server;
}
