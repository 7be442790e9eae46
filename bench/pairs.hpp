#pragma once

#include <string>

namespace kiv::bench {

// The whole-process comparisons: each runs the `kiv` executable and a small program of our own
// that does the same work the plainest way, alternately, `pairs` times on the same fixture.
// Each reports the medians of the two times and of the per-pair ratios as counters "kiv_s",
// "alt_s" and "ratio". Registered at run time, since the number of pairs is an option.
// `kiv_exe`, when not empty, is timed instead of the kiv built beside the bench.
void register_process_pairs(int pairs, const std::string& kiv_exe);

} // namespace kiv::bench
