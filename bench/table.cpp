#include "table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace kiv::bench {

namespace {

double median_of(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string key_of(const benchmark::BenchmarkReporter::Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) {
        key += "/" + run.run_name.args;
    }
    return key;
}

std::string format_time(double seconds) {
    char text[32];
    if (seconds < 0) {
        return "-";
    }
    if (seconds < 1e-3) {
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    }
    return text;
}

// A term of a sum: the median of benchmark `name`, times `factor`.
struct Term {
    const char* name;
    double factor;
};

struct Row {
    const char* figure;
    std::vector<Term> figure_terms;
    const char* floor;
    std::vector<Term> floor_terms;
    double target; // as a ratio of the two sums
};

// Per perch, list does: read_info, a stat of ready, one liveness query (the record's pid) and
// count_pending.
const std::vector<Term> k_list_per_perch = {
    {"read_info", 1}, {"stat_ready", 1}, {"is_process_alive", 1}, {"count_pending/3", 1}};
// Per perch, doctor does: a stat of ready, read_info, one liveness query (there is no parent
// pid) and spool_stats.
const std::vector<Term> k_doctor_per_perch = {
    {"read_info", 1}, {"stat_ready", 1}, {"is_process_alive", 1}, {"spool_stats/3", 1}};

// A whole-process comparison: `kiv` beside a program of our own doing the same work, with
// the median of their per-pair ratios held to `target` (and to `stretch` when given; no target
// when 0).
struct ProcessRow {
    const char* figure;
    const char* name;
    const char* alternative;
    double target;
    double stretch;
};

const std::vector<ProcessRow> k_process_rows = {
    {"kiv send, offline perch", "process/send_offline", "maildir drop (C)", 1.5, 0},
    {"kiv send, listening perch", "process/send_online", "connect + frame (C)", 1.5, 0},
    {"kiv send, real kiv listen", "process/send_listen", "connect + frame (C)", 2, 0},
    {"kiv send, real kiv listen, 5000 other connections", "process/send_listen_5000",
     "connect + frame (C)", 2, 0},
    {"kiv --version", "process/version", "no-op process (C)", 1.3, 0},
    {"kiv --version", "process/version_static", "static no-op (C)", 1.3, 0},
    {"kiv inbox, nothing waiting", "process/inbox_empty", "static no-op (C)", 1.5, 0},
    {"kiv hook, Stop event, nothing waiting", "process/hook_empty", "static no-op (C)", 1.5, 0},
    {"kiv list, 1000 offline, per perch", "process/list_1000", "maildir list (C), per perch", 6, 3},
};

std::vector<Row> rows() {
    return {
        {"floor (b) maildir drop",
         {{"floor/b_maildir_drop", 1}},
         "(a) disk write+fdatasync",
         {{"floor/a_disk_pwrite_fdatasync", 1}},
         0},
        {"floor (c) open-connection insert",
         {{"floor/c_open_connection_insert", 1}},
         "(a)",
         {{"floor/a_disk_pwrite_fdatasync", 1}},
         0},
        {"floor (d) fresh-connection insert",
         {{"floor/d_fresh_connection_insert", 1}},
         "(c)",
         {{"floor/c_open_connection_insert", 1}},
         0},
        {"(d') fresh insert, WAL kept",
         {{"lever/d_fresh_connection_insert", 1}},
         "(d)",
         {{"floor/d_fresh_connection_insert", 1}},
         0},
        {"(e') fresh count, WAL kept",
         {{"lever/e_fresh_connection_count", 1}},
         "(e)",
         {{"floor/e_fresh_connection_count", 1}},
         0},
        // Queue, count and look-up are held to the least a fresh connection costs when the WAL
        // stays between connections, (d') and (e'); queue_message also to the Maildir drop.
        {"queue_message",
         {{"queue_message", 1}},
         "(d') fresh insert",
         {{"lever/d_fresh_connection_insert", 1}},
         1.1},
        {"queue_message",
         {{"queue_message", 1}},
         "(b) maildir drop",
         {{"floor/b_maildir_drop", 1}},
         1.0},
        {"count_pending, 0 rows",
         {{"count_pending/0", 1}},
         "(e') fresh count",
         {{"lever/e_fresh_connection_count", 1}},
         1.1},
        {"count_pending, 1000 rows",
         {{"count_pending/1000", 1}},
         "(e') fresh count",
         {{"lever/e_fresh_connection_count", 1}},
         1.1},
        {"count_pending, 3 rows in the WAL",
         {{"count_pending_in_wal/3", 1}},
         "the same, WAL empty",
         {{"count_pending/3", 1}},
         0},
        {"lookup_agent_address, no row",
         {{"lookup_agent_address", 1}},
         "(e') fresh count",
         {{"lever/e_fresh_connection_count", 1}},
         1.1},
        {"send_result offline, no listener",
         {{"send_result/offline", 1}},
         "queue_message + lookup",
         {{"queue_message", 1}, {"lookup_agent_address", 1}},
         1.1},
        {"floor (g) frame, then the close",
         {{"floor/g_loopback_frame_closed", 1}},
         "(f) frame",
         {{"floor/f_loopback_frame", 1}},
         0},
        {"send_result through a listener",
         {{"send_result/listener", 1}},
         "lookup + (f)",
         {{"lookup_agent_address", 1}, {"floor/f_loopback_frame", 1}},
         0},
        {"send_result through a listener",
         {{"send_result/listener", 1}},
         "lookup + (g)",
         {{"lookup_agent_address", 1}, {"floor/g_loopback_frame_closed", 1}},
         1.2},
        {"list_result, 100 perches, per perch",
         {{"list_result/100", 0.01}},
         "contract per perch",
         k_list_per_perch,
         1.2},
        {"list_result, 1000 perches, per perch",
         {{"list_result/1000", 0.001}},
         "contract per perch",
         k_list_per_perch,
         1.2},
        {"doctor_result, 100 perches, per perch",
         {{"doctor_result/100", 0.01}},
         "contract per perch",
         k_doctor_per_perch,
         1.2},
    };
}

} // namespace

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) {
            m_errors = true;
            continue;
        }
        Samples& samples = m_samples[key_of(run)];
        const double secs =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                samples.has_median = true;
                samples.median_seconds = secs;
                for (const auto& [name, value] : run.counters) {
                    samples.median_counters[name] = value.value;
                }
            }
            continue;
        }
        samples.seconds.push_back(secs);
        for (const auto& [name, value] : run.counters) {
            samples.counters[name].push_back(value.value);
        }
    }
}

void TableReporter::Finalize() {
    ConsoleReporter::Finalize();
    print_table(GetOutputStream());
}

double TableReporter::seconds(const std::string& name) const {
    const auto it = m_samples.find(name);
    if (it == m_samples.end()) {
        return -1;
    }
    return it->second.has_median ? it->second.median_seconds : median_of(it->second.seconds);
}

double TableReporter::counter(const std::string& name, const std::string& counter_name) const {
    const auto it = m_samples.find(name);
    if (it == m_samples.end()) {
        return -1;
    }
    if (it->second.has_median) {
        const auto c = it->second.median_counters.find(counter_name);
        return c == it->second.median_counters.end() ? -1 : c->second;
    }
    const auto c = it->second.counters.find(counter_name);
    return c == it->second.counters.end() ? -1 : median_of(c->second);
}

void TableReporter::print_table(std::ostream& out) const {
    auto sum = [&](const std::vector<Term>& terms) {
        double total = 0;
        for (const Term& term : terms) {
            const double s = seconds(term.name);
            if (s < 0) {
                return -1.0;
            }
            total += s * term.factor;
        }
        return total;
    };
    char line[256];
    out << "\nMedians of one run, wall time per operation\n";
    std::snprintf(line, sizeof line, "%-40s %12s  %-26s %12s %8s %8s  %s\n", "figure", "median",
                  "floor", "floor", "ratio", "target", "verdict");
    out << line;
    for (const Row& row : rows()) {
        const double figure = sum(row.figure_terms);
        const double floor = sum(row.floor_terms);
        if (figure < 0 || floor <= 0) {
            continue;
        }
        const double ratio = figure / floor;
        char target[16] = "";
        const char* verdict = "";
        if (row.target > 0) {
            std::snprintf(target, sizeof target, "%.2fx", row.target);
            verdict = ratio <= row.target ? "met" : "MISSED";
        }
        std::snprintf(line, sizeof line, "%-40s %12s  %-26s %12s %7.2fx %8s  %s\n", row.figure,
                      format_time(figure).c_str(), row.floor, format_time(floor).c_str(), ratio,
                      target, verdict);
        out << line;
    }
    // The executable's own cost: a spawned `kiv send` beyond the same call in process and
    // beyond starting a process that does nothing.
    const double exe = seconds("kiv_exe/send_offline");
    const double in_process = seconds("send_result/offline");
    const double noop = seconds("kiv_exe/noop");
    if (exe >= 0 && in_process >= 0 && noop >= 0) {
        const double own = exe - in_process - noop;
        std::snprintf(line, sizeof line, "%-40s %12s  %-26s %12s %8s %8s  %s\n",
                      "kiv executable, own cost", format_time(own).c_str(),
                      "spawn-send - send - noop", "", "", "<=2 ms", own <= 2e-3 ? "met" : "MISSED");
        out << line;
    }
    print_process_rows(out);
    const double rss = counter("kiv_exe/list_peak_rss/10000", "peak_rss_mib");
    if (rss >= 0) {
        std::snprintf(line, sizeof line, "%-40s %9.1f MiB  %-26s %12s %8s %8s  %s\n",
                      "kiv list, 10000 perches, peak RSS", rss, "", "", "", "<=32 MiB",
                      rss <= 32 ? "met" : "MISSED");
        out << line;
    }
    double load[3] = {-1, -1, -1};
    if (getloadavg(load, 3) == 3) {
        std::snprintf(line, sizeof line, "\nLoad average at the end of the run: %.2f %.2f %.2f\n",
                      load[0], load[1], load[2]);
        out << line;
    }
}

void TableReporter::print_process_rows(std::ostream& out) const {
    char line[256];
    bool header = false;
    for (const ProcessRow& row : k_process_rows) {
        const double kiv = counter(row.name, "kiv_s");
        const double alt = counter(row.name, "alt_s");
        const double ratio = counter(row.name, "ratio");
        if (kiv < 0 || alt < 0 || ratio < 0) {
            continue;
        }
        if (!header) {
            out << "\nWhole processes, run alternately pair by pair; ratio: median of the "
                   "per-pair ratios\n";
            std::snprintf(line, sizeof line, "%-40s %12s  %-28s %12s %8s %12s  %s\n", "figure",
                          "kiv", "alternative", "alternative", "ratio", "target", "verdict");
            out << line;
            header = true;
        }
        // A row without a target is there for the record.
        char target[32] = "-";
        std::string verdict;
        if (row.target > 0) {
            std::snprintf(target, sizeof target, "%.2fx", row.target);
            verdict = ratio <= row.target ? "met" : "MISSED";
        }
        if (row.stretch > 0) {
            verdict += ratio <= row.stretch ? ", stretch met" : ", stretch missed";
            std::snprintf(target, sizeof target, "%.1fx (%.1fx)", row.target, row.stretch);
        }
        std::snprintf(line, sizeof line, "%-40s %12s  %-28s %12s %7.2fx %12s  %s\n", row.figure,
                      format_time(kiv).c_str(), row.alternative, format_time(alt).c_str(), ratio,
                      target, verdict.c_str());
        out << line;
    }
}

} // namespace kiv::bench
