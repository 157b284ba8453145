// The update-server simulator on this machine's loopback, serving BIRD
// files written into a scratch directory.
#ifndef QB_TEST_SERVER_RIG_H
#define QB_TEST_SERVER_RIG_H

#include "BirdWriter.h"
#include "FileFixtures.h"
#include "TempDir.h"
#include "UpdateServer.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qbtest {

class ServerRig {
public:
    ServerRig() : server(dir.path()) { server.Start(); }

    // Writes DIR/SERIAL/BUILD.bird naming that build, version, serial and
    // model, with a firmware image of `size` bytes; returns the file.
    std::vector<uint8_t> AddBuild(const std::string& serial, const std::string& build,
                                  const std::string& version, size_t size = 4096,
                                  const std::string& model = "QB-HUB") {
        namespace bird = qbsim::bird;
        bird::Description d;
        d.Info(build, version, serial, model)
            .Firmware(0x0, bird::Generate(bird::Fill::Code, size, std::stoul(build)));
        std::filesystem::create_directories(dir / serial);
        std::vector<uint8_t> file = bird::BuildFile(d);
        WriteBytes(dir / (serial + "/" + build + ".bird"), file);
        return file;
    }

    void Table(const std::string& text) { WriteText(dir / "table.txt", text); }

    // The request targets the server received, in order.
    std::vector<std::string> Targets() const {
        std::vector<std::string> targets;
        for (const auto& request : server.Requests()) {
            targets.push_back(request.target);
        }
        return targets;
    }

    std::string Url() const { return server.Url(); }

    TempDir dir;
    qbsim::server::UpdateServer server;
};

} // namespace qbtest

#endif
