// A display that keeps what the Updater tells it.
#ifndef QB_TEST_RECORDING_DISPLAY_H
#define QB_TEST_RECORDING_DISPLAY_H

#include "UpdaterDisplayInterface.h"

#include <string>
#include <vector>

namespace qbtest {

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
