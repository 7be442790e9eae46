// kiv_bench: the result forms and the layers under them beside their floors, in one run.

#include "fixture.hpp"
#include "table.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    // Every fixture lives under one temporary root, and NUK_HOME always points inside it.
    kiv::bench::use_home(kiv::bench::home_path("default"));
    kiv::bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    kiv::bench::remove_temp_root();
    // A benchmark that failed its own check fails the run, so the smoke test catches it.
    return reporter.had_errors() ? 1 : 0;
}
