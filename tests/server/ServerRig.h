// The update-server simulator on this machine's loopback, serving BIRD
// files written into a scratch directory, and a display that keeps what the
// Updater tells it.
#ifndef QB_TEST_SERVER_RIG_H
#define QB_TEST_SERVER_RIG_H

#include "BirdWriter.h"
#include "FileFixtures.h"
#include "TempDir.h"
#include "UpdateServer.h"
#include "UpdaterDisplayInterface.h"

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

// Keeps every message ("I: text" or "E: text") and spinner call.
class RecordingDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool active, const char* label) override {
        spinner.push_back(std::string(active ? "on " : "off ") + (label ? label : "(none)"));
    }
    void info_message(const char* text) override { lines.push_back(std::string("I: ") + text); }
    void error_message(const char* text) override { lines.push_back(std::string("E: ") + text); }

    std::vector<std::string> lines;
    std::vector<std::string> spinner;
};

} // namespace qbtest

#endif
