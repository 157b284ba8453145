// What the link engine needs of a local link server sharing one of its
// links: the server's streaming filter put back after the link was reset
// (a reset drops the user filter with the old stream).
#ifndef QB_ASERVERINTERNAL_H
#define QB_ASERVERINTERNAL_H

#include "aServer_ZeroMQ.h"

// Installs the server's streaming filter as its link's user filter and
// discards what the link has received so far. aErrParam without a server or
// link.
aErr aServer_InstallFilter(aServer* server);

#endif
