#include "Updater.h"

#include "UpdaterStore.h"

#include <stdexcept>

Updater::Updater(const std::string& url, const std::string& store, UpdaterDisplayInterface& out)
    : serverUrl(url), storeDirectory(store), display(out) {}

Updater::~Updater() = default;

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory,
                                                  const char* callerName) {
    try {
        return std::make_unique<UpdaterStore>(storeDirectory);
    } catch (const std::runtime_error& error) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", callerName,
                        error.what());
        return nullptr;
    }
}
