// A discovery callback for tests: keeps a copy of every spec it is handed,
// takes them (unless told not to) and stops after a given number of calls.
#ifndef QBTEST_DISCOVERY_COLLECTOR_H
#define QBTEST_DISCOVERY_COLLECTOR_H

#include "aDefs.h"
#include "discover.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qbtest {

struct Collector {
    std::vector<linkSpec> specs;
    bool take = true;
    size_t stopAfter = SIZE_MAX; // calls after which the callback says stop

    static bool callback(const linkSpec* spec, bool* taken, void* reference) {
        auto* self = static_cast<Collector*>(reference);
        self->specs.push_back(*spec);
        *taken = self->take;
        return self->specs.size() < self->stopAfter;
    }

    void sortBySerial() {
        std::sort(specs.begin(), specs.end(), [](const linkSpec& a, const linkSpec& b) {
            return a.serialNumber.get() < b.serialNumber.get();
        });
    }
};

// The 128 bytes of a spec, for whole-record comparisons.
inline std::vector<uint8_t> bytes(const linkSpec& spec) {
    std::vector<uint8_t> out(sizeof spec);
    std::memcpy(out.data(), &spec, sizeof spec);
    return out;
}

} // namespace qbtest

#endif
