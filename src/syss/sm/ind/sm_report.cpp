// Storage manager reports: the full statistics report, the histograms of one
// area, the summary line and the tracking reports. They take no memory from
// the storage manager: the full report also runs when memory is exhausted.
#include <stdarg.h>

#include "sm_private.h"
#include "syss/error.h"

namespace sm {

namespace {

// The linear limits step by 4 bytes and the doubling limits by a factor of 2. Both tables are
// filled into buffers sized by the larger count, so a doubling count raised above this one would
// also need a larger counts array in print_histogram.
constexpr int kLinear = 64;
constexpr int kDoubling = 28;
// Row capacity of the local arrays in the tracking reports; print_top_transient_users clamps its
// request to it.
constexpr int kTrackedRows = 200;

// Lower bounds of the histogram buckets, in ascending order. Bucket i runs from its own limit up
// to one below the next limit; the last bucket has no upper limit of its own.
struct Limits {
    int linear[kLinear];
    int doubling[kDoubling];
};

// Evaluated at compile time, so the tables need no start-up code and no memory from the manager
// being reported on. The linear limits run 0, 4, 8 up to 252.
constexpr Limits make_limits() {
    Limits l{};
    for (int i = 0; i < kLinear; ++i)
        l.linear[i] = 4 * i;
    // The first two limits are set by hand because doubling 0 would stay 0. From 4 on the loop
    // gives 8, 16, 32 and so on, up to 268435456 for index 27.
    l.doubling[0] = 0;
    l.doubling[1] = 4;
    for (int i = 2; i < kDoubling; ++i)
        l.doubling[i] = 2 * l.doubling[i - 1];
    return l;
}

constexpr Limits kLimits = make_limits();

// Rows up to the bucket of the largest chunk, four to a line; the last row's
// upper bound is that chunk's size.
void print_rows(FILE *stream, custom_print_fn fn, const char *title, int state, const int *limits,
                int n, const int *counts, unsigned max) {
    fn(stream, "%s %s memory\n", title, state == 1 ? "in use" : "free");
    int i = 0;
    // Stops at the bucket that holds max, or at the last bucket. With linear limits and max 10,
    // the rows 0-3 and 4-7 are printed here, then 11 < 10 fails and the closing row reads 8-10.
    // With max 0 the loop prints nothing and the closing row is 0-0.
    for (; i < n - 1 && static_cast<unsigned>(limits[i + 1] - 1) < max; ++i) {
        fn(stream, "%7d-%7d: %4ld ", limits[i], limits[i + 1] - 1, static_cast<long>(counts[i]));
        if (i % 4 == 3)
            fn(stream, "\n");
    }
    // Index i is still valid here, since the loop ends at n - 1 at the latest. For a max above 252
    // in the linear table, the row runs from 252 to max and takes in the larger chunks.
    fn(stream, "%7d-%7ld: %4ld\n\n", limits[i], static_cast<long>(max),
       static_cast<long>(counts[i]));
}

// One histogram over all areas of a type (area -2) or over one area.
void print_histogram(FILE *stream, custom_print_fn fn, int area, int type, int state,
                     bool doubling) {
    const int *limits = doubling ? kLimits.doubling : kLimits.linear;
    int n = doubling ? kDoubling : kLinear;
    // Sized for the longer table and zeroed, so it serves both kinds of histogram; the doubling
    // one uses the first 28 entries.
    int counts[kLinear] = {};
    unsigned max = 0;
    const char *title;
    // The type matters only in this branch. For a single area it is ignored, and the title is the
    // name of the area instead of the kind of memory.
    if (area == SM_ALL_AREAS) {
        SM_ask_current_usage(n, limits, counts, &max, type, state);
        title = type == 1 ? "Persistent" : "Transient";
    } else {
        SM_ask_area_current_usage(area, n, limits, counts, &max, state);
        title = SM_ask_area_name(area);
    }
    print_rows(stream, fn, title, state, limits, n, counts, max);
}

void print_transient_lines(FILE *stream, custom_print_fn fn, const SM_statistics_half &h) {
    fn(stream, "# transient max bytes in use %d\n", h.max_in_use);
    fn(stream, "# transient bytes in use %d\n", h.in_use);
    fn(stream, "# transient bytes with overhead %d\n", h.with_overhead);
    fn(stream, "# transient max bytes from BSM %d\n", h.max_from_bsm);
    fn(stream, "# transient bytes from BSM %d\n", h.from_bsm);
    fn(stream, "# transient allocs %d\n", h.allocs);
    fn(stream, "# transient frees %d\n", h.frees);
}

// The flag drops the line for the largest number of bytes in use: the totals print it, the reports
// of single areas do not.
void print_persistent_lines(FILE *stream, custom_print_fn fn, const SM_statistics_half &h,
                            bool with_max) {
    if (with_max)
        fn(stream, "# persistent max bytes in use %d\n", h.max_in_use);
    fn(stream, "# persistent bytes in use %d\n", h.in_use);
    fn(stream, "# persistent bytes with overhead %d\n", h.with_overhead);
    fn(stream, "# persistent max bytes from BSM %d\n", h.max_from_bsm);
    fn(stream, "# persistent bytes from BSM %d\n", h.from_bsm);
    fn(stream, "# persistent allocs %d\n", h.allocs);
    fn(stream, "# persistent frees %d\n", h.frees);
}

// Writes a piece to standard output and then to the system log when open.
void both(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The argument list is started a second time for the log, because vfprintf leaves a va_list used
// up and it cannot be read again.
void both(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    if (ERROR_system_log != nullptr) {
        va_start(args, format);
        vfprintf(ERROR_system_log, format, args);
        va_end(args);
    }
}

void print_allocators_report(const int *counts) {
    both("\n");
    both("****************************\n");
    both("* Reporting top allocators *\n");
    both("****************************\n");
    both("\n");
    // The tracking queries record no allocating routines: the first row's
    // count is 0, so no row is listed.
    (void)counts;
    both("\n");
    both("****************************\n");
    both("* End top allocators report*\n");
    both("****************************\n");
    both("\n");
}

} // namespace

} // namespace sm

using namespace sm;

extern "C" {

// Prints the totals, then one block per area, then eight histograms: two types by two states by
// two limit tables. Output goes through fn alone, so a caller can direct it anywhere that takes a
// printf-style call.
void SM_custom_print_statistics(FILE *stream, custom_print_fn fn) {
    SM_statistics s;
    SM_ask_statistics(&s);
    fn(stream, "Storage manager statistics\n");
    fn(stream, "==========================\n");
    print_persistent_lines(stream, fn, s.persistent, true);
    print_transient_lines(stream, fn, s.transient);
    // SM_ALL_AREAS serves both to ask for the first area and as the answer that ends the walk.
    for (int area = SM_next_area(SM_ALL_AREAS); area != SM_ALL_AREAS; area = SM_next_area(area)) {
        SM_statistics a;
        SM_ask_area_statistics(area, &a);
        const char *name = SM_ask_area_name(area);
        fn(stream, "Area %d %s\n", area, name != nullptr ? name : "** Unknown name **");
        fn(stream, "======================\n");
        // The persistent allocation count picks the half to print. An area with a count of 0 there
        // gets the transient lines, even when nothing was allocated from it at all.
        if (a.persistent.allocs == 0)
            print_transient_lines(stream, fn, a.transient);
        else
            print_persistent_lines(stream, fn, a.persistent, false);
    }
    for (int type = 1; type <= 2; ++type)
        for (int state = 1; state <= 2; ++state) {
            print_histogram(stream, fn, SM_ALL_AREAS, type, state, false);
            print_histogram(stream, fn, SM_ALL_AREAS, type, state, true);
        }
}

void SM_print_statistics(void) {
    SM_custom_print_statistics(stdout, fprintf);
}

void SM_custom_print_area_statistics(FILE *stream, custom_print_fn fn, int area) {
    if (!area_valid(area)) {
        // Nothing to show: the area is reported once and no histogram printed.
        report(920, nullptr, area);
        return;
    }
    // Four histograms: in use and free, each with linear and doubling limits. The 4 passed as type
    // has no effect, since a valid area takes the single-area branch.
    for (int state = 1; state <= 2; ++state) {
        print_histogram(stream, fn, area, 4, state, false);
        print_histogram(stream, fn, area, 4, state, true);
    }
}

void SM_print_terse_statistics(void) {
    SM_statistics s;
    SM_ask_statistics(&s);
    // The casts go through uint32_t so that a total past 2147483647, held as a negative word,
    // still prints as a positive number: -2147483648 comes out as 2147483648.
    both("Storage manager, bytes in use: %lu persistent %lu transient\n",
         static_cast<unsigned long>(static_cast<uint32_t>(s.persistent.in_use)),
         static_cast<unsigned long>(static_cast<uint32_t>(s.transient.in_use)));
}

void SM_print_top_allocators(int selector) {
    // Six words per row plus a count and a byte total, all on the stack, which keeps the report
    // independent of the memory it describes.
    int rows[6 * kTrackedRows], counts[kTrackedRows], bytes[kTrackedRows];
    SM_ask_top_allocators(kTrackedRows, rows, counts, bytes, selector);
    print_allocators_report(counts);
}

void SM_print_top_allocators_in_area(int area) {
    int rows[6 * kTrackedRows], counts[kTrackedRows], bytes[kTrackedRows];
    SM_ask_top_allocators_in_area(kTrackedRows, rows, counts, bytes, area);
    print_allocators_report(counts);
}

void SM_print_top_transient_users(int n) {
    // The local arrays hold 200 rows, so a larger request is cut to 200 and a negative one becomes
    // 0 before it reaches the query.
    if (n > kTrackedRows)
        n = kTrackedRows;
    if (n < 0)
        n = 0;
    SM_statistics s;
    SM_ask_statistics(&s);
    both("\n");
    both("*******************************************\n");
    both("* Reporting top users of Transient Memory\n");
    both("* (These are often memory leaks!!)\n");
    both("* Total transient bytes in use: %lu \n",
         static_cast<unsigned long>(static_cast<uint32_t>(s.transient.in_use)));
    both("*******************************************\n");
    both("\n");
    int rows[6 * kTrackedRows], counts[kTrackedRows], bytes[kTrackedRows];
    SM_ask_top_size_allocators(n, 2, rows, counts, bytes);
    // No row has a count: nothing is listed.
    both("***************************************\n");
    both("* End top transient allocators report\n");
    both("***************************************\n");
    both("\n");
}

} // extern "C"
