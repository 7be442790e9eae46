#pragma once

#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

namespace kiv::bench {

// The console report as usual, followed by one table: each figure's median beside its floor
// and the ratio, with the target it is held to, then the whole-process comparisons. Rows whose
// benchmarks did not run (a filter) are left out.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // True when any benchmark stopped with an error.
    bool had_errors() const { return m_errors; }

private:
    struct Samples {
        std::vector<double> seconds;
        std::map<std::string, std::vector<double>> counters;
        bool has_median = false;
        double median_seconds = 0;
        std::map<std::string, double> median_counters;
    };

    // Median wall time per iteration, in seconds; negative when the benchmark did not run.
    double seconds(const std::string& name) const;
    double counter(const std::string& name, const std::string& counter_name) const;
    void print_table(std::ostream& out) const;
    void print_process_rows(std::ostream& out) const;

    std::map<std::string, Samples> m_samples;
    bool m_errors = false;
};

} // namespace kiv::bench
