// An LPC17xx boot ROM behind a serial-port pty, for the ISP tests: the chip
// from a one-line description, the port paced or not.
#ifndef QB_TEST_LPC_RIG_H
#define QB_TEST_LPC_RIG_H

#include "LpcRom.h"
#include "PtyRig.h"

#include <memory>
#include <string>

namespace qbtest {

struct LpcRig {
    explicit LpcRig(const std::string& description = "", unsigned pacedBitsPerSecond = 0)
        : rom(qbsim::lpc::makeRom(description)),
          port(std::make_unique<qbsim::pty::SerialRig>(
              *rom,
              qbsim::pty::SerialRig::Options{pacedBitsPerSecond != 0 ? qbsim::pty::Pacing::Fixed
                                                                     : qbsim::pty::Pacing::None,
                                             pacedBitsPerSecond, 10})) {}
    ~LpcRig() { port.reset(); }

    std::string path() const { return port->portPath(); }

    std::unique_ptr<qbsim::lpc::LpcRom> rom;
    std::unique_ptr<qbsim::pty::SerialRig> port;
};

} // namespace qbtest

#endif
