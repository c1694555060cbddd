// A small timing harness for the benchmark programs.
//
//   double t = syss_bench::best_of(20, prepare, work);  // seconds
//   syss_bench::report("case", t, baseline);
//
// best_of runs prepare (not timed) and then work (timed) the given number
// of times and returns the shortest time of work. report prints one line:
// the case name, its time, the baseline's time and their ratio.
#pragma once

#include <windows.h>

#include <cstdio>

namespace syss_bench {

inline double now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

template <class Prepare, class Work> double best_of(int runs, Prepare &&prepare, Work &&work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        prepare();
        double start = now();
        work();
        double elapsed = now() - start;
        if (elapsed < best)
            best = elapsed;
    }
    return best;
}

template <class Work> double best_of(int runs, Work &&work) {
    return best_of(
        runs, [] {}, work);
}

inline void report(const char *name, double seconds, double baseline_seconds) {
    std::printf("%-44s %9.3f ms  baseline %9.3f ms  ratio %6.2f\n", name, seconds * 1e3,
                baseline_seconds * 1e3, baseline_seconds > 0 ? seconds / baseline_seconds : 0.0);
    std::fflush(stdout);
}

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void keep(const void *p) {
    asm volatile("" : : "g"(p) : "memory");
}

} // namespace syss_bench
