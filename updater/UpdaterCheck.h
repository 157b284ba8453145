// Looking without changing anything: whether a BIRD file could be written
// into a device (-C), and what the store holds for a device (-I).
#ifndef UPDATER_UPDATERCHECK_H
#define UPDATER_UPDATERCHECK_H

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"

#include <cstdint>
#include <string>
#include <vector>

class Updater;
struct Parameters;

// The end of a run in which none of -D, -U, -B, -L and -J was given: -C
// (which needs -f) and then -I, when asked for. Answers the exit status:
// `pendingStatus` (the outcome of -N and -G), or 1 when -C was asked for and
// the file is not sound or not named.
int _check_and_show(Updater& updater, const Parameters& params, int pendingStatus);

// -C: loads the file as an update would and checks it: its header, the
// inflated block stream (declared count and sizes), the loader and firmware
// blocks, the information block, the serial number (a per-device build must
// name `serialNumber` when one is given, a generic one must have its
// serial-number fields inside a firmware image) and, when `serialNumber` is
// given, the model against the module of that serial number as discovery
// finds it on `linkType` (0: USB, then TCP/IP). With `override` the serial
// number and model are not compared, as in an update. Prints the file's
// build, version, serial number, model and blocks, then "BIRD file is sound"
// or one error line per fault. True when sound.
bool Check_BirdFile(Updater& updater, const std::string& path, uint32_t serialNumber,
                    uint32_t linkType, bool override);

// -I: prints what the store holds for the device (its attribute file and
// stored builds) or that it holds nothing; with a serial number of 0, the
// devices the store holds. Reads only: nothing is created or changed.
void Show_StoredDevice(Updater& updater, uint32_t serialNumber);

// The faults of a loaded file, in the order an update meets them; empty when
// an update could use it. `deviceModel` is the model name of the device
// `serialNumber` (null when the model is not to be compared).
std::vector<std::string> _bird_faults(const BirdFile& bird, uint32_t serialNumber,
                                      const char* deviceModel, bool override);

// The model number the module of that serial number reports to discovery
// on the transport (1 USB, 2 TCP/IP; 0: USB, then TCP/IP), and the
// transport it was found on; false when it is not found.
bool _discover_model(uint32_t serialNumber, uint32_t linkType, uint32_t* model, uint32_t* foundOn);

#endif
