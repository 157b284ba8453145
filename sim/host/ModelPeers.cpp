// Modules made from their one-line descriptions by the module model.
#include "peer/LockedPeer.h"
#include "ModelModules.h"
#include "ModuleDescription.h"
#include "ModuleModel.h"
#include "SimHost.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qbsim::host {

namespace {

// Eight upper-case hex digits with leading zeros, e.g. 0x1A2B gives "00001A2B"; used in file and
// directory names.
std::string sHex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Writes one file per run of bytes, named prefix-ADDRESS.bin; trunc replaces the file of an
// earlier dump, and a failed write throws with the path.
void sWriteRuns(const SparseMemory& memory, const std::filesystem::path& directory,
                const std::string& prefix) {
    for (const auto& [address, bytes] : memory.runs()) {
        const auto path = directory / (prefix + "-" + sHex8(address) + ".bin");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
}

// The module's memories in `directory`, those of the modules behind it in
// directories of their own (made only for a module that holds something).
void sDump(ModuleModel& model, const std::filesystem::path& directory) {
    // Made even when the module holds nothing, so the directory given by dump= always exists
    // afterwards.
    std::filesystem::create_directories(directory);
    sWriteRuns(model.loaderMemory(), directory, "loader");
    sWriteRuns(model.firmwareMemory(), directory, "firmware");
    for (size_t i = 0; i < model.downstreamCount(); ++i) {
        ModuleModel& below = model.downstream(i);
        // Recurses only for a downstream module with loader or firmware bytes, so empty modules
        // get no directory.
        if (!below.loaderMemory().empty() || !below.firmwareMemory().empty()) {
            sDump(below, directory / sHex8(below.config().serialNumber));
        }
    }
}

} // namespace

PeerFactory modelPeerFactory() {
    return [](const std::string& description) {
        // A description the parser rejects throws with its message, which Session prefixes with
        // the option and the description.
        DescriptionResult parsed = parseModuleDescription(description);
        if (!parsed) {
            throw std::invalid_argument(parsed.error);
        }
        std::map<std::string, std::string> taken;
        // Only checks whether the description holds load=; the word's value is not looked at here.
        net::takeWords(description, {"load"}, taken);
        const bool loadGiven = !taken.empty();

        MadePeer made;
        made.moduleAddress = parsed.config.address;
        auto locked = std::make_unique<LockedPeer>(std::make_unique<ModuleModel>(parsed.config));
        // The two callbacks keep this raw pointer, so they may be called only while the peer they
        // were made with is alive.
        LockedPeer* handle = locked.get();
        made.peer = std::move(locked);
        // Placed on TCP/IP without load=, the model keeps its link when it loads, so its loader
        // comes up on the same connection.
        made.placed = [handle, loadGiven](Kind kind) {
            if (kind == Kind::Tcp && !loadGiven) {
                handle->with<ModuleModel>([](ModuleModel& model) { model.setLoadKeepsLink(true); });
            }
        };
        // Writes the memories under the peer's lock, so no request changes them during the dump.
        made.dumpMemory = [handle](const std::string& directory) {
            handle->with<ModuleModel>([&](ModuleModel& model) { sDump(model, directory); });
        };
        return made;
    };
}

} // namespace qbsim::host
