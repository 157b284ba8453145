// Puts a test program into a network namespace of its own, with only its
// loopback interface, before its first test (see LinkServerRig.h).
#include "Netns.h"

#include <gtest/gtest.h>

#include <memory>

namespace qbtest {

extern bool gInOwnNamespace;

namespace {

class OwnNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        if (!qbsim::netns::available()) {
            return; // the tests that need it skip
        }
        ns_ = qbsim::netns::Namespace::create();
        inside_ = std::make_unique<qbsim::netns::Enter>(ns_);
        gInOwnNamespace = true;
    }
    // Left only when the process ends: the threads the tests started there
    // (ZeroMQ's) stay there.

private:
    qbsim::netns::Namespace ns_;
    std::unique_ptr<qbsim::netns::Enter> inside_;
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new OwnNamespace);

} // namespace

} // namespace qbtest
