// Shared helpers of the storage manager tests: a recording error handler,
// a once-per-process start with it, and chunk peeks that read the 32-bit
// words around a block.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "syss/sm.h"

namespace sm_test {

struct Report {
    int code;
    const void *block;
    int detail;
    bool operator==(const Report &o) const {
        return code == o.code && block == o.block && detail == o.detail;
    }
};

// Reports received by the recording handler since the last take_reports().
std::vector<Report> take_reports();
void record_handler(int code, const void *block, int detail);

// Starts the storage manager once per process with the recording handler.
void start_recording();

// A fresh user area with the given growth increment.
int new_area(int increment = 65536);

inline int32_t word_at(const void *p, int offset) {
    return *reinterpret_cast<const int32_t *>(static_cast<const char *>(p) + offset);
}
inline void set_word(void *p, int offset, int32_t value) {
    *reinterpret_cast<int32_t *>(static_cast<char *>(p) + offset) = value;
}
// Chunk size of an allocated block, from its header.
inline int chunk_size(const void *p) {
    int32_t h = word_at(p, -4);
    return h < 0 ? ((-h + 15) & ~7) : h + 8;
}

SM_statistics_half area_half(int area);

} // namespace sm_test
