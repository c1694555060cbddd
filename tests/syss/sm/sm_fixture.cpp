/*
 * Keeps one process-wide list of the errors the storage manager reports: the handler appends to
 * it, and take_reports hands it over and leaves it empty. Tests call start_recording first; it
 * starts the manager once and drops reports left by earlier tests.
 */
#include "sm_fixture.h"

#include <gtest/gtest.h>

namespace sm_test {

namespace {
std::vector<Report> &reports() {
    static std::vector<Report> r;
    return r;
}
} // namespace

void record_handler(int code, const void *block, int detail) {
    reports().push_back(Report{code, block, detail});
}

std::vector<Report> take_reports() {
    std::vector<Report> r;
    r.swap(reports());
    return r;
}

void start_recording() {
    static bool done = false;
    if (!done) {
        // Set before the attempt, so a failed start is not tried again.
        done = true;
        ASSERT_TRUE(SM_init(record_handler));
    }
    take_reports();
}

int new_area(int increment) {
    int area = SM_create_area("test area", increment);
    EXPECT_GE(area, 2);
    return area;
}

SM_statistics_half area_half(int area) {
    SM_statistics s;
    SM_ask_area_statistics(area, &s);
    return area == SM_TRANSIENT_AREA ? s.transient : s.persistent;
}

} // namespace sm_test
