/*
 * Starts the storage manager, the error module and the hash tables once per process, with the
 * system log going to a temporary file. Tests then read back what the log gained, the last raised
 * condition and the persistent half of the area statistics. start() must come first, since
 * take_log() uses the file it opens.
 */
#include "hash_fixture.h"

#include "rt_hash_private.h"

#include "support/child.h"

#include <cstdio>

namespace hash_test {

namespace detail {
jmp_buf catch_buffer;

Raised last_condition() {
    static char file[256];
    static char message[4096];
    int line = 0;
    ERROR_ask_last_error(file, &line, message);
    Raised r;
    r.raised = true;
    r.code = ERROR_ask_failure_code();
    r.file = file;
    r.message = message;
    return r;
}
} // namespace detail

namespace {
std::string log_path;
FILE *log_file = nullptr;
size_t log_taken = 0;
} // namespace

void start() {
    if (log_file != nullptr)
        return;
    SM_init_module();
    ERROR_init_module_no_log_file();
    log_path = syss_test::make_temp_dir("hash") + "\\log.txt";
    log_file = std::fopen(log_path.c_str(), "w+");
    ERROR_system_log = log_file;
    RT_HASH_init_module();
}

std::string take_log() {
    // The log is reread by its path, so buffered text must reach the file first.
    std::fflush(log_file);
    std::string all = syss_test::lf(syss_test::read_file(log_path));
    // Clamping the offset gives an empty string, not an exception, if the log has become shorter.
    std::string fresh = all.substr(log_taken < all.size() ? log_taken : all.size());
    log_taken = all.size();
    return fresh;
}

SM_statistics_half hash_area() {
    SM_statistics s;
    SM_ask_area_statistics(syss_rt_hash::module.area, &s);
    return s.persistent;
}

} // namespace hash_test
