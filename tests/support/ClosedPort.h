// A TCP port on 127.0.0.1 where nothing listens, for as long as the object
// lives: the port stays bound (without listening), so that no other test
// running meanwhile can take it and a connection to it is refused.
#ifndef QB_TEST_CLOSED_PORT_H
#define QB_TEST_CLOSED_PORT_H

#include <cstdint>

namespace qbtest {

class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace qbtest

#endif
