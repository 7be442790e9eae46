// kiv_bench: the result forms and the layers under them beside their floors, in one run.
//
// Two options of its own besides Google Benchmark's: --kiv_pairs=N, how many pairs each
// whole-process comparison runs (default 40), and --kiv_exe=PATH, a kiv executable to time in
// them instead of the one built beside the bench (to compare two builds).

#include "fixture.hpp"
#include "pairs.hpp"
#include "table.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr int k_default_pairs = 40;

struct Options {
    int pairs = k_default_pairs; // 0 when the value given is not a number from 1 to 100000
    std::string kiv_exe;
};

// Takes the options of our own out of the arguments, leaving Google Benchmark's.
Options take_own_options(int& argc, char** argv) {
    constexpr std::string_view pairs_prefix = "--kiv_pairs=";
    constexpr std::string_view exe_prefix = "--kiv_exe=";
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(pairs_prefix)) {
            const long value = std::strtol(argv[i] + pairs_prefix.size(), nullptr, 10);
            options.pairs = value > 0 && value <= 100000 ? static_cast<int>(value) : 0;
            continue;
        }
        if (arg.starts_with(exe_prefix)) {
            options.kiv_exe = arg.substr(exe_prefix.size());
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = take_own_options(argc, argv);
    if (options.pairs == 0) {
        std::fprintf(stderr, "kiv_bench: --kiv_pairs wants a number from 1 to 100000\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    kiv::bench::register_process_pairs(options.pairs, options.kiv_exe);
    // Every fixture lives under one temporary root, and NUK_HOME always points inside it.
    kiv::bench::use_home(kiv::bench::home_path("default"));
    kiv::bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    kiv::bench::remove_temp_root();
    // A benchmark that failed its own check fails the run, so the smoke test catches it.
    return reporter.had_errors() ? 1 : 0;
}
