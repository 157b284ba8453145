// -G of a 16 MiB BIRD file from the update-server simulator, beside the
// floor: a plain libcurl fetch of the same answer (the op=bird request the
// tool makes) to a file. Goals: the tool within 1.3 times the floor, and its
// peak memory under 3 times the file's size.
//
//   cmake -S . -B build/bench -DQB_BUILD_BENCH=ON && cmake --build build/bench -j2
//   build/bench/bench/server/bench_download
//
// Both run as programs, in alternating order round by round, against one
// kestrane-updateserver process that has the answer ready (a first fetch
// fills its cache). The ratio reported is the median of the rounds'
// ratios. The tool's run includes what the floor does not do: three more
// requests (ping, latest build, build list), the base64 decoding, and a
// store write that is flushed to the disk before it replaces the file. So
// a second floor is run too, the same fetch with its file flushed to the
// disk before it is closed, and its ratio reported beside the first.
//
// Peak memory is the tool process's high-water resident set (wait4's
// ru_maxrss). The file is written and served by child processes, so that
// this process stays small: a child started from it counts its high-water
// mark from the parent's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "40F5849A";
constexpr const char* kBuild = "12345";
constexpr size_t kFileSize = 16u << 20;

struct Run {
    double seconds = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// Runs a program with standard output and error thrown away (or standard
// output into `outFd`), waits for it and returns its time and peak memory.
Run sRun(const std::vector<std::string>& args, int outFd = -1) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Run run;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    run.maxRssKiB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

double sMedian(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The served builds and the server process, for the whole run.
class Setup {
public:
    Setup() {
        char pattern[] = "/tmp/qbbench-download-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root = pattern;
        fs::create_directories(root + "/served/" + kSerial);
        birdPath = root + "/served/" + kSerial + "/" + kBuild + ".bird";
        // Random bytes do not compress: the file is the image and a few
        // bytes more, 16 MiB in all.
        const std::string image =
            "firmware address=0 fill=random seed=1 size=" + std::to_string(kFileSize - 256);
        Run written = sRun({QB_BIRDWRITER, "-o", birdPath, "-e",
                            std::string("info build=") + kBuild +
                                " version=1.4.2 serial=" + kSerial + " model=QB-HUB",
                            "-e", image});
        if (written.status != 0) {
            throw std::runtime_error("kestrane-birdwriter failed");
        }
        fileBytes = fs::file_size(birdPath);

        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> args = {QB_SERVER, root + "/served"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        if (posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start kestrane-updateserver");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        FILE* out = fdopen(pipeFds[0], "r");
        char line[256] = {};
        if (out == nullptr || fgets(line, sizeof line, out) == nullptr) {
            throw std::runtime_error("kestrane-updateserver said nothing");
        }
        fclose(out);
        url = line;
        url.erase(url.find_last_not_of("\r\n") + 1);
        birdUrl = url + "?bld=" + kBuild + "&fw=QB-HUB&no_cal=false&op=bird&sn=" + kSerial + "&";
        store = root + "/store";
        floorFile = root + "/floor.txt";
        // The server builds its answer on the first fetch.
        if (sRun({QB_FLOOR, birdUrl, floorFile}).status != 0) {
            throw std::runtime_error("the floor fetch failed");
        }
    }
    ~Setup() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    Run tool() {
        std::error_code ignored;
        fs::remove_all(store, ignored);
        return sRun({QB_TOOL, "-G", "-d", kSerial, "-i", store, "-u", url});
    }
    Run floor() { return sRun({QB_FLOOR, birdUrl, floorFile}); }
    Run flushedFloor() { return sRun({QB_FLOOR, "--sync", birdUrl, floorFile}); }
    std::string stored() const { return store + "/updater/" + kSerial + "/" + kBuild + ".bird"; }

    std::string root;
    std::string birdPath;
    std::string url;
    std::string birdUrl;
    std::string store;
    std::string floorFile;
    uintmax_t fileBytes = 0;
    pid_t server = -1;
};

struct Summary {
    double tool = 0;
    double floor = 0;
    double ratio = 0;
    double flushed = 0;
    double flushedRatio = 0;
    double rssMiB = 0;
    double baselineMiB = 0;
    double fileMiB = 0;
} gSummary;

void DownloadVsFloor(benchmark::State& state) {
    static Setup setup;
    std::vector<double> tools, floors, ratios, flusheds, flushedRatios;
    long peak = 0;
    size_t round = 0;
    for (auto _ : state) {
        // The three in turn, each round starting with the next.
        Run runs[3];
        for (size_t k = 0; k < 3; ++k) {
            const size_t which = (round + k) % 3;
            runs[which] = which == 0   ? setup.tool()
                          : which == 1 ? setup.floor()
                                       : setup.flushedFloor();
        }
        ++round;
        const Run& tool = runs[0];
        if (tool.status != 0 || runs[1].status != 0 || runs[2].status != 0 ||
            fs::file_size(setup.stored()) != setup.fileBytes) {
            state.SkipWithError("a download failed");
            break;
        }
        state.SetIterationTime(tool.seconds);
        tools.push_back(tool.seconds);
        floors.push_back(runs[1].seconds);
        ratios.push_back(tool.seconds / runs[1].seconds);
        flusheds.push_back(runs[2].seconds);
        flushedRatios.push_back(tool.seconds / runs[2].seconds);
        peak = std::max(peak, tool.maxRssKiB);
    }
    // The tool's resident set when it downloads nothing.
    std::error_code ignored;
    fs::remove_all(setup.store, ignored);
    Run idle = sRun({QB_TOOL, "-I", "-d", kSerial, "-i", setup.store});

    gSummary.tool = sMedian(tools);
    gSummary.floor = sMedian(floors);
    gSummary.ratio = sMedian(ratios);
    gSummary.flushed = sMedian(flusheds);
    gSummary.flushedRatio = sMedian(flushedRatios);
    gSummary.rssMiB = peak / 1024.0;
    gSummary.baselineMiB = idle.maxRssKiB / 1024.0;
    gSummary.fileMiB = static_cast<double>(setup.fileBytes) / (1 << 20);
    state.counters["tool_ms"] = gSummary.tool * 1000;
    state.counters["floor_ms"] = gSummary.floor * 1000;
    state.counters["ratio"] = gSummary.ratio;
    state.counters["flushed_floor_ms"] = gSummary.flushed * 1000;
    state.counters["flushed_ratio"] = gSummary.flushedRatio;
    state.counters["peak_rss_MiB"] = gSummary.rssMiB;
    state.counters["rss_per_file"] = gSummary.rssMiB / gSummary.fileMiB;
}
BENCHMARK(DownloadVsFloor)->Iterations(31)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gSummary.floor > 0) {
        std::printf("-G of a %.1f MiB BIRD file: tool %.1f ms, plain libcurl fetch %.1f ms, "
                    "median ratio %.2f (goal 1.3)\n",
                    gSummary.fileMiB, gSummary.tool * 1000, gSummary.floor * 1000, gSummary.ratio);
        std::printf("the same fetch with its file flushed to the disk, as the store does: "
                    "%.1f ms, median ratio %.2f\n",
                    gSummary.flushed * 1000, gSummary.flushedRatio);
        std::printf("tool peak resident set %.1f MiB = %.2f times the file (goal 3); "
                    "%.1f MiB when it downloads nothing\n",
                    gSummary.rssMiB, gSummary.rssMiB / gSummary.fileMiB, gSummary.baselineMiB);
    }
    return 0;
}
