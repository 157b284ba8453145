// -C (check a BIRD file) and -I (what the store holds for a device). Both
// only look: the file is loaded into memory, the store is read, and nothing
// on disk is created or changed.
#include "UpdaterCheck.h"

#include "DevicePermission.h"
#include "KeyValueStore.h"
#include "Parameters.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "path.h"

#include "aDefs.h"
#include "aDirectory.h"
#include "aFile.h"
#include "discover.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using Level = UpdaterDisplayInterface::Level;

// A loader or firmware block's data begins with its 4-byte load address, so its image is
// block.length minus 4 bytes long.
constexpr uint32_t kAddressSize = 4;     // in front of a loader or firmware image
constexpr uint32_t kBlockHeaderSize = 5; // type-and-flags byte and 32-bit length
constexpr uint32_t kCountSize = 4;       // the stream's block count
constexpr uint32_t kChecksumSize = 4;    // the stream's trailing checksum
constexpr uint32_t kOffsetsSize = 8;     // two 32-bit device addresses
constexpr uint32_t kSerialWordSize = 4;  // the serial number in the image
// Sixteen bytes of UTF-16 are eight code units, the same count as the eight hex digits of a
// serial-number directory name.
constexpr uint32_t kSerialTextSize = 16; // the serial number as UTF-16 text

// The attribute keys -I shows first, in this order; the others follow.
constexpr const char* kShownKeys[] = {"LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE", "LATEST_TRANSFER",
                                      "LAST_TRANSFER_DATE"};

// The format attribute lets the compiler check each sFormat call's arguments against its
// printf-style format.
std::string sFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string sFormat(const char* format, ...) {
    char text[UpdaterDisplayInterface::MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text to MESSAGE_BUFFER - 1 characters and terminates it, so an overlong
    // line arrives shortened rather than failing.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Block types 3 and 6 to 31 are carried and never used.
const char* sBlockName(uint8_t type) {
    switch (type) {
    case BirdFile::BLOCK_LOADER:
        return "loader";
    case BirdFile::BLOCK_FIRMWARE:
        return "firmware";
    case BirdFile::BLOCK_SERIAL_OFFSETS:
        return "serial offsets";
    case BirdFile::BLOCK_INFO:
        return "information";
    case BirdFile::BLOCK_START_ADDRESS:
        return "start address";
    default:
        // Any type without a case of its own, including the unused ones, is named the same way.
        return "unused type";
    }
}

bool sHasAddress(uint8_t type) {
    // Only these two block types carry a load address in front of their data; every other type's
    // data starts at once.
    return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE;
}

const char* sTransportName(uint32_t linkType) {
    // Any value other than USB or TCPIP, including 0, stands for a search over both transports.
    return linkType == USB ? "USB" : linkType == TCPIP ? "TCP/IP" : "USB or TCP/IP";
}

// Whether a field of `width` bytes at device address `address` lies wholly
// inside the image of some firmware block.
bool sInFirmwareImage(const BirdFile& bird, uint32_t address, uint32_t width) {
    for (const BirdBlock& block : bird.GetBlocks()) {
        // A firmware block shorter than its address field has no image at all and cannot hold a
        // field.
        if (block.type != BirdFile::BLOCK_FIRMWARE || block.length < kAddressSize) {
            continue;
        }
        const uint64_t start = block.address;
        const uint64_t end = start + (block.length - kAddressSize);
        // The bounds use 64-bit arithmetic so that address + width cannot wrap. With block address
        // 0x1000 and length 0x104, the image is 0x1000 up to 0x1100: a 4-byte field at 0x10FC
        // fits, one at 0x10FD does not.
        if (address >= start && uint64_t{address} + width <= end) {
            return true;
        }
    }
    return false;
}

// One line per block: its number, kind, length and what it points at.
std::string sBlockLine(size_t number, const BirdBlock& block) {
    // Types from the named range other than 3 show their name; any other type shows its number, so
    // the unused types in the list stay distinguishable.
    const std::string kind = block.type <= BirdFile::BLOCK_START_ADDRESS && block.type != 3
                                 ? std::string(sBlockName(block.type))
                                 : sFormat("type %u", unsigned{block.type});
    std::string line = sFormat("  %2zu  %-15s %u bytes", number, kind.c_str(),
                               static_cast<unsigned>(block.length));
    // Extra detail is added only when the block is long enough for the fields read, so each GetInt
    // stays within the block's length.
    if (sHasAddress(block.type) && block.length >= kAddressSize) {
        line += sFormat(", load address 0x%08X", static_cast<unsigned>(block.address));
    } else if (block.type == BirdFile::BLOCK_SERIAL_OFFSETS && block.length >= kOffsetsSize) {
        // The serial-offsets block holds two 32-bit words: the place of the serial number, then
        // the place of its text.
        line += sFormat(", serial number at 0x%08X, text at 0x%08X", GetInt(block.data),
                        GetInt(block.data + 4));
    } else if (block.type == BirdFile::BLOCK_START_ADDRESS && block.length >= kAddressSize) {
        line += sFormat(", address 0x%08X", GetInt(block.data));
    }
    if (block.flags != 0) {
        line += sFormat(", flags %u", unsigned{block.flags});
    }
    return line;
}

void sShowContents(UpdaterDisplayInterface& display, const BirdFile& bird) {
    // Build, version, serial number and model are all read from the information block, so without
    // one none of them is shown.
    bool hasInfo = !bird.FindBlocks(BirdFile::BLOCK_INFO).empty();
    if (hasInfo) {
        const std::string version = bird.GetVersion();
        const std::string model = bird.GetModel();
        display.message(Level::Info, "Build:          %u", static_cast<unsigned>(bird.GetBuild()));
        display.message(Level::Info, "Version:        %s",
                        version.empty() ? "(none)" : version.c_str());
        // A generic build is recognised by its serial offsets; it carries no device serial number
        // of its own.
        if (bird.HasSerialOffsets()) {
            display.message(Level::Info,
                            "Serial number:  written into the image for each device (generic "
                            "build)");
        } else {
            display.message(Level::Info, "Serial number:  %08X",
                            static_cast<unsigned>(bird.GetSerialNumber()));
        }
        display.message(Level::Info, "Model:          %s",
                        model.empty() ? "(none)" : model.c_str());
    } else {
        display.message(Level::Info,
                        "Build, version, serial number, model: (no information block)");
    }
    const std::vector<BirdBlock>& blocks = bird.GetBlocks();
    display.message(Level::Info, "Blocks:         %zu", blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        display.message(Level::Info, "%s", sBlockLine(i + 1, blocks[i]).c_str());
    }
}

// Why a file cannot be loaded, found the way the loader would meet it.
std::string sLoadFault(const std::string& path) {
    struct stat st;
    // The checks run in the order a load meets them: existence, type, permission to read, then the
    // "bird" signature. An empty result only means the file can be opened as a BIRD file, and
    // unpacking may still fail later.
    if (stat(path.c_str(), &st) != 0) {
        // ENOENT is reported as a missing file; any other stat error names its system message.
        return errno == ENOENT ? sFormat("%s does not exist", path.c_str())
                               : sFormat("%s cannot be read: %s", path.c_str(), strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return sFormat("%s is a directory", path.c_str());
    }
    // Opening the file catches missing read permission, which stat alone does not report; the file
    // is closed again at once.
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return sFormat("%s cannot be read: %s", path.c_str(), strerror(errno));
    }
    fclose(file);
    if (!BirdFile::VerifyFile(path)) {
        return sFormat("%s is not a BIRD file: it does not begin with \"bird\" and a format "
                       "version",
                       path.c_str());
    }
    return std::string();
}

// Names of the entries of a directory, "." and ".." left out, sorted.
struct Entry {
    std::string name;
    bool isDirectory;
};

bool sCollect(const aDirectoryListData* entry, void* context) {
    auto* entries = static_cast<std::vector<Entry>*>(context);
    // Only the last path component is kept, so entries compare by name alone; returning true keeps
    // the listing going.
    const char* slash = strrchr(entry->path, '/');
    std::string name = slash != nullptr ? slash + 1 : entry->path;
    if (name != "." && name != "..") {
        entries->push_back({name, entry->isDirectory != 0});
    }
    return true;
}

std::vector<Entry> sList(const std::string& directory) {
    std::vector<Entry> entries;
    aDirectory_List(directory.c_str(), sCollect, &entries);
    // Names sort by plain byte-wise string order, so uppercase names come before lowercase ones.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

bool sIsSerialName(const std::string& name) {
    // Exactly eight uppercase hexadecimal digits count: "0A1B2C3D" is a device directory, while
    // "0a1b2c3d" or a seven-digit name is not.
    return name.size() == 8 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// A device's attribute file when there is one; never creates it.
bool sReadAttributes(const std::string& deviceDirectory, KeyValueStore& attributes) {
    const std::string file = BuildPath(deviceDirectory, KeyValueStore::DEFAULT_FILENAME);
    // On false the attributes are left untouched, and callers then show "(none)" or the
    // missing-file line.
    if (!aFile_Exists(file.c_str())) {
        return false;
    }
    attributes.Load(file);
    return true;
}

// One stored file: what it holds, or why it cannot be read.
std::string sStoredFileLine(const std::string& directory, const std::string& name) {
    const std::string file = BuildPath(directory, name);
    // The signature test comes first; a file that passes it but fails to unpack throws
    // std::runtime_error from the constructor, caught below.
    if (!BirdFile::VerifyFile(file)) {
        return sFormat("  %-20s not a BIRD file", name.c_str());
    }
    try {
        BirdFile bird(file);
        if (bird.FindBlocks(BirdFile::BLOCK_INFO).empty()) {
            return sFormat("  %-20s no information block", name.c_str());
        }
        const std::string version = bird.GetVersion();
        const std::string model = bird.GetModel();
        std::string serial = bird.HasSerialOffsets()
                                 ? std::string("generic")
                                 : sFormat("%08X", static_cast<unsigned>(bird.GetSerialNumber()));
        return sFormat("  %-20s build %u, version %s, model %s, serial number %s", name.c_str(),
                       static_cast<unsigned>(bird.GetBuild()),
                       version.empty() ? "(none)" : version.c_str(),
                       model.empty() ? "(none)" : model.c_str(), serial.c_str());
    } catch (const std::runtime_error&) {
        return sFormat("  %-20s cannot be unpacked", name.c_str());
    }
}

void sShowDevices(UpdaterDisplayInterface& display, const std::string& store) {
    std::vector<std::string> devices;
    for (const Entry& entry : sList(store)) {
        // Only directories named like a serial number are listed; any other entry in the store is
        // ignored.
        if (entry.isDirectory && sIsSerialName(entry.name)) {
            devices.push_back(entry.name);
        }
    }
    if (devices.empty()) {
        display.message(Level::Info, "The store %s holds no devices", store.c_str());
        return;
    }
    display.message(Level::Info, "Devices in the store %s:", store.c_str());
    for (const std::string& device : devices) {
        const std::string directory = BuildPath(store, device);
        size_t builds = 0;
        for (const Entry& entry : sList(directory)) {
            // Every regular file whose name does not start with '.' counts as a stored file,
            // whether or not it is a BIRD file.
            if (!entry.isDirectory && entry.name[0] != '.') {
                ++builds;
            }
        }
        KeyValueStore attributes;
        std::string latest;
        if (sReadAttributes(directory, attributes)) {
            latest = attributes.GetString("LATEST_DOWNLOAD");
        }
        display.message(Level::Info, "  %s  %zu stored file%s, latest download %s", device.c_str(),
                        builds, builds == 1 ? "" : "s", latest.empty() ? "(none)" : latest.c_str());
    }
    display.message(Level::Info, "-I -d SERIAL shows one device");
}

} // namespace

std::vector<std::string> _bird_faults(const BirdFile& bird, uint32_t serialNumber,
                                      const char* deviceModel, bool override) {
    // Every fault is collected rather than stopping at the first, in the order stream, blocks,
    // information block, serial number, model. An empty result means the file passed every check
    // that applies.
    std::vector<std::string> faults;
    const std::vector<BirdBlock>& blocks = bird.GetBlocks();

    // The block stream: the count it declares and the bytes it spans.
    const uint32_t size = bird.GetDataSize();
    if (size < kCountSize) {
        faults.push_back(sFormat("its block stream is %u bytes, too short for a block count",
                                 static_cast<unsigned>(size)));
    } else {
        // The first four bytes of the block stream are the count the stream declares, compared
        // with the blocks actually parsed.
        const uint32_t declared = GetInt(bird.GetData());
        if (declared != blocks.size()) {
            faults.push_back(sFormat("its block stream declares %u blocks but holds %zu",
                                     static_cast<unsigned>(declared), blocks.size()));
        }
        // Example: two blocks of 100 and 40 bytes span 4 + 4 + (5 + 100) + (5 + 40) = 158 bytes,
        // and the stream must be exactly that size.
        uint64_t spanned = kCountSize + kChecksumSize;
        for (const BirdBlock& block : blocks) {
            spanned += kBlockHeaderSize + uint64_t{block.length};
        }
        if (spanned != size) {
            faults.push_back(sFormat("its block stream is %u bytes, but its blocks and checksum "
                                     "take %llu",
                                     static_cast<unsigned>(size),
                                     static_cast<unsigned long long>(spanned)));
        }
    }

    // The blocks an update sends.
    if (blocks.empty()) {
        faults.push_back("it holds no blocks");
    }
    size_t firmware = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (sHasAddress(blocks[i].type) && blocks[i].length < kAddressSize) {
            faults.push_back(sFormat("block %zu (%s) is too short for its load address", i + 1,
                                     sBlockName(blocks[i].type)));
        }
        firmware += blocks[i].type == BirdFile::BLOCK_FIRMWARE ? 1 : 0;
    }
    // An empty file has already been reported, so the missing-firmware fault is added only when
    // there are blocks.
    if (!blocks.empty() && firmware == 0) {
        faults.push_back("it holds no firmware block");
    }

    // The information block, which the serial-number and model checks read.
    std::vector<BirdBlock> info = bird.FindBlocks(BirdFile::BLOCK_INFO);
    // A missing information block is a fault only without override, but a wrong length is always
    // one; only the first information block is checked.
    if (info.empty()) {
        if (!override) {
            faults.push_back("it has no information block, so no device would accept it");
        }
    } else if (info.front().length != BirdFile::INFO_SIZE) {
        faults.push_back(sFormat("its information block is %u bytes, not %u",
                                 static_cast<unsigned>(info.front().length),
                                 static_cast<unsigned>(BirdFile::INFO_SIZE)));
    }

    // The serial number: written into a generic build, named by a
    // per-device one.
    if (bird.HasSerialOffsets()) {
        const BirdBlock offsets = bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).front();
        const uint32_t word = bird.GetSerialNumberOffset();
        const uint32_t text = bird.GetDescriptorOffset();
        // A short block and an all-zero block are reported as one fault or the other, never both,
        // while the placement checks below still run.
        if (offsets.length < kOffsetsSize) {
            faults.push_back(sFormat("its serial-offsets block is %u bytes, not %u",
                                     static_cast<unsigned>(offsets.length),
                                     static_cast<unsigned>(kOffsetsSize)));
        } else if (word == 0 && text == 0) {
            faults.push_back("its serial-offsets block names no address, so the serial number "
                             "cannot be written into it");
        }
        // An address of 0 means that field is not written, so only non-zero addresses must lie
        // inside a firmware image.
        if (word != 0 && !sInFirmwareImage(bird, word, kSerialWordSize)) {
            faults.push_back(sFormat("the serial number's place 0x%08X lies in no firmware image",
                                     static_cast<unsigned>(word)));
        }
        if (text != 0 && !sInFirmwareImage(bird, text, kSerialTextSize)) {
            faults.push_back(sFormat("the serial-number text's place 0x%08X lies in no firmware "
                                     "image",
                                     static_cast<unsigned>(text)));
        }
    } else if (!info.empty() && !override) {
        const uint32_t named = bird.GetSerialNumber();
        // With no device given (serial number 0), only a file that names serial number 0 is
        // faulted; otherwise the named serial number must equal the device's.
        if (serialNumber != 0 && named != serialNumber) {
            faults.push_back(sFormat("it was built for device %08X, not %08X",
                                     static_cast<unsigned>(named),
                                     static_cast<unsigned>(serialNumber)));
        } else if (serialNumber == 0 && named == 0) {
            faults.push_back("it names no serial number, so no device would accept it");
        }
    }

    // The model, as the device reports it.
    if (deviceModel != nullptr && !info.empty() && !override && !bird.ValidateModel(deviceModel)) {
        const std::string model = bird.GetModel();
        faults.push_back(sFormat("it is for the model %s, but device %08X is a %s",
                                 model.empty() ? "(none)" : model.c_str(),
                                 static_cast<unsigned>(serialNumber), deviceModel));
    }
    return faults;
}

bool _discover_model(uint32_t serialNumber, uint32_t linkType, uint32_t* model, uint32_t* foundOn) {
    std::vector<uint32_t> transports;
    // An explicit USB or TCPIP searches that transport alone; anything else tries USB first, then
    // TCP/IP.
    if (linkType == USB || linkType == TCPIP) {
        transports.push_back(linkType);
    } else {
        transports = {USB, TCPIP};
    }
    for (uint32_t transport : transports) {
        // The search uses the loopback address, and the first transport that finds the module
        // wins.
        linkSpec* spec = aDiscovery_FindModule(static_cast<::linkType>(transport), serialNumber,
                                               htonl(INADDR_LOOPBACK));
        if (spec != nullptr) {
            *model = spec->model;
            *foundOn = transport;
            // The spec is destroyed once its model is copied; when nothing is found, model and
            // foundOn keep their values.
            aLinkSpec_Destroy(&spec);
            return true;
        }
    }
    return false;
}

bool Check_BirdFile(Updater& updater, const std::string& path, uint32_t serialNumber,
                    uint32_t linkType, bool override) {
    UpdaterDisplayInterface& display = updater.Display();
    display.message(Level::Info, "Checking BIRD file %s", path.c_str());

    // Load faults are found before construction, so the constructor is only tried on a file that
    // exists, can be read and has the signature.
    std::string fault = sLoadFault(path);
    BirdFile bird;
    if (fault.empty()) {
        try {
            bird = BirdFile(path);
        } catch (const std::runtime_error&) {
            fault = "its compressed contents cannot be unpacked: they are damaged or cut short";
        }
    }
    if (!fault.empty()) {
        display.message(Level::Error, "BIRD file check failed: %s", fault.c_str());
        return false;
    }
    sShowContents(display, bird);

    std::vector<std::string> faults;
    std::string deviceModel;
    bool compareModel = false;
    // The device is looked up only for a given serial number without override; not finding it
    // becomes a fault, but the file is still checked in full.
    if (serialNumber != 0 && !override) {
        uint32_t model = 0;
        uint32_t foundOn = 0;
        if (_discover_model(serialNumber, linkType, &model, &foundOn)) {
            deviceModel = aDefs_GetModelName(model);
            compareModel = true;
            display.message(Level::Info, "Device:         %08X, %s (model %u), on %s",
                            static_cast<unsigned>(serialNumber), deviceModel.c_str(),
                            static_cast<unsigned>(model), sTransportName(foundOn));
        } else {
            faults.push_back(sFormat("device %08X was not found on %s, so its model could not "
                                     "be compared",
                                     static_cast<unsigned>(serialNumber),
                                     sTransportName(linkType)));
        }
    } else if (override) {
        display.message(Level::Info, "Serial number and model checks skipped (-OVERRIDE)");
    }

    std::vector<std::string> found =
        _bird_faults(bird, serialNumber, compareModel ? deviceModel.c_str() : nullptr, override);
    // Inserting at the front puts the file's own faults first, and the device-lookup fault, if
    // any, last.
    faults.insert(faults.begin(), found.begin(), found.end());
    if (faults.empty()) {
        if (serialNumber != 0 && !override) {
            display.message(Level::Info, "BIRD file is sound for device %08X",
                            static_cast<unsigned>(serialNumber));
        } else {
            display.message(Level::Info, "BIRD file is sound");
        }
        return true;
    }
    for (const std::string& text : faults) {
        display.message(Level::Error, "BIRD file check failed: %s", text.c_str());
    }
    // The USB refusals are listed only when a device lookup was made, found nothing, and could
    // have searched USB (linkType USB or 0).
    if (serialNumber != 0 && !compareModel && !override && linkType != TCPIP) {
        _display_usb_refusals(display); // the search passed over these
    }
    return false;
}

void Show_StoredDevice(Updater& updater, uint32_t serialNumber) {
    UpdaterDisplayInterface& display = updater.Display();
    const std::string& store = updater.StoreDirectory();
    // Serial number 0 shows a summary of every device in the store instead of one device.
    if (serialNumber == 0) {
        sShowDevices(display, store);
        return;
    }
    const std::string name = UpdaterStore::SerialText(serialNumber);
    const std::string directory = BuildPath(store, name);
    // A device without a directory gets an Info line, not an error, and nothing else is shown.
    if (!aDirectory_Exists(directory.c_str())) {
        display.message(Level::Info, "The store holds nothing for device %s", name.c_str());
        return;
    }
    display.message(Level::Info, "Stored information for device %s in %s", name.c_str(),
                    directory.c_str());

    KeyValueStore attributes;
    if (sReadAttributes(directory, attributes)) {
        // The fixed keys are always shown in this order, with "(none)" for any that are missing or
        // empty.
        for (const char* key : kShownKeys) {
            const std::string value = attributes.GetString(key);
            display.message(Level::Info, "  %-20s %s", key,
                            value.empty() ? "(none)" : value.c_str());
        }
        // The remaining keys follow in the order Entries yields them, each skipped if it is one of
        // the fixed keys.
        for (const auto& entry : attributes.Entries()) {
            const std::string& key = entry.first;
            if (std::find_if(std::begin(kShownKeys), std::end(kShownKeys), [&](const char* shown) {
                    return key == shown;
                }) == std::end(kShownKeys)) {
                display.message(Level::Info, "  %-20s %s", key.c_str(), entry.second.c_str());
            }
        }
    } else {
        display.message(Level::Info, "  No attribute file (%s)", KeyValueStore::DEFAULT_FILENAME);
    }

    std::vector<std::string> files;
    for (const Entry& entry : sList(directory)) {
        // As in the device summary, every file not starting with '.' is listed, and each one is
        // described by opening it.
        if (!entry.isDirectory && entry.name[0] != '.') {
            files.push_back(entry.name);
        }
    }
    if (files.empty()) {
        display.message(Level::Info, "Stored builds: none");
        return;
    }
    display.message(Level::Info, "Stored builds: %zu", files.size());
    for (const std::string& file : files) {
        display.message(Level::Info, "%s", sStoredFileLine(directory, file).c_str());
    }
}

int _check_and_show(Updater& updater, const Parameters& params, int pendingStatus) {
    // pendingStatus passes through and is only ever raised to 1 here, so an earlier failure stays
    // reported. -I runs whether or not -C was asked for or failed.
    int status = pendingStatus;
    if (params.commands.IsSet(CMD_CHECK)) {
        UpdaterDisplayInterface& display = updater.Display();
        if (params.birdFile.empty()) {
            display.message(Level::Error, "-C must specify the BIRD file to check via -f");
            display.message(Level::Error, "--help for usage information");
            status = 1;
        } else {
            // A transport given as the recovery transport, or not given at all, becomes 0, so the
            // device is looked for over both USB and TCP/IP.
            const uint32_t linkType = params.transportGiven && params.transport != TRANSPORT_RECOVER
                                          ? params.transport
                                          : 0;
            if (!Check_BirdFile(updater, params.birdFile, params.serialNumber, linkType,
                                params.override)) {
                status = 1;
            }
        }
    }
    if (params.commands.IsSet(CMD_INFO)) {
        Show_StoredDevice(updater, params.serialNumber);
    }
    return status;
}
