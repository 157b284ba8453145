/*
 * Binds a loopback TCP socket to port zero so the kernel picks a free port, then reads that port
 * back with getsockname. The descriptor stays open until destruction, so the port stays reserved
 * for the object's lifetime.
 */
#include "ClosedPort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace qbtest {

ClosedPort::ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    // Bound without SO_REUSEADDR and never listening: nobody else binds it,
    // and a connection is refused.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        // errno is saved first because close may overwrite it before the exception is built.
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "bind");
    }
    port_ = ntohs(at.sin_port);
}

ClosedPort::~ClosedPort() {
    close(fd_);
}

} // namespace qbtest
