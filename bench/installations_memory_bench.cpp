// The memory of reading a big installations document at start: a document
// of N installations (10,000 by default, each as a fresh record writes
// itself, ~700 B) read by the launcher's own load, beside the same text read
// through a whole parse tree, each in a process of its own. Printed per arm:
// the process's peak resident memory (VmHWM) over the read, the resident
// memory before it and after it (the records held), and the peak ÷ the
// document's size, the figure asked. The arms take turns, round by round.
//
//   wrenfold_installations_memory_bench [--installations N] [--rounds R] [--quick]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "installation/model.hpp"
#include "piped_child.hpp"
#include "platform/document/document.hpp"
#include "platform/json/codec.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace model = wrenfold::installation::model;
using wrenfold::bench::median;

namespace {

// A figure of this process's status, in MiB.
double status_mib(const char* key) {
    return wrenfold::bench::status_kib(::getpid(), key) / 1024.0;
}

struct Figures {
    double before_mib = 0;  // resident before the read
    double peak_mib = 0;    // VmHWM over the read
    double after_mib = 0;   // resident with the records held
};

enum class Arm { Load, Tree };

// Runs one read in a child, so that each arm starts from the same heap.
Figures run(Arm arm, const fs::path& file, std::size_t expected) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Figures f;
        f.before_mib = status_mib("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from here
        std::size_t count = 0;
        if (arm == Arm::Load) {
            const auto doc = wrenfold::document::load<model::InstallationConfiguration>();
            count = doc.installations.size();
            f.after_mib = status_mib("VmRSS");
            f.peak_mib = status_mib("VmHWM");
        } else {
            std::ifstream in(file, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto doc = wrenfold::json::from_text<model::InstallationConfiguration>(text);
            text = std::string();
            count = doc.installations.size();
            f.after_mib = status_mib("VmRSS");
            f.peak_mib = status_mib("VmHWM");
        }
        if (count != expected) std::_Exit(3);
        if (::write(pipe_fds[1], &f, sizeof f) != sizeof f) std::_Exit(1);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    Figures f;
    const bool got = ::read(pipe_fds[0], &f, sizeof f) == sizeof f;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "an arm failed\n");
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 10'000, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) count = 1'000, rounds = 1;
        if (std::strcmp(argv[i], "--installations") == 0 && i + 1 < argc) count = std::strtoul(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::strtoul(argv[++i], nullptr, 10);
    }
    if (rounds == 0 || count == 0) return 2;
    wrenfold::testing::TempDir home("wrenfold-installations-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);

    model::InstallationConfiguration doc;
    doc.installations.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        doc.installations.push_back(model::Installation::make(fmt::format("Installation {}", i), "1.21.1"));
    doc.current_installation = doc.installations.front().id;
    const fs::path file = model::InstallationConfiguration::get_file_path();
    wrenfold::document::save(doc);
    doc = {};
    const double doc_mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);

    std::vector<double> peak[2], before[2], after[2];
    for (std::size_t r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t a = (k + r) % 2;
            const Figures f = run(a == 0 ? Arm::Load : Arm::Tree, file, count);
            peak[a].push_back(f.peak_mib);
            before[a].push_back(f.before_mib);
            after[a].push_back(f.after_mib);
        }
    fmt::print("{} installations, document {:.2f} MiB, medians of {} rounds\n", count, doc_mib, rounds);
    fmt::print("{:<24} {:>10} {:>10} {:>10} {:>14}\n", "arm", "before", "VmHWM", "after", "VmHWM/document");
    const char* names[2] = {"load (the launcher's)", "whole tree"};
    for (std::size_t a = 0; a < 2; ++a) {
        const double p = median(peak[a]);
        fmt::print("{:<24} {:>7.1f} MiB {:>6.1f} MiB {:>6.1f} MiB {:>13.2f}x\n", names[a], median(before[a]), p,
                   median(after[a]), p / doc_mib);
    }
    return 0;
}
