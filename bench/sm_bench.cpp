// The storage manager against the C runtime's malloc and free on a fixed
// pattern of mixed transient and persistent blocks of 8 to 512 bytes, and
// the release of 10^5 transient blocks to a mark against releasing them one
// by one.
#include "harness.h"

#include "syss/sm.h"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kOperations = 1000000;
constexpr int kSlots = 2048;
constexpr int kMarkBlocks = 100000;
constexpr int kRuns = 10;

// One step of the pattern: the slot it works on holds a block or not; an
// empty slot is filled with a block of the size and area given, a full one
// is released.
struct Step {
    uint16_t slot;
    uint16_t size;
    bool persistent;
};

std::vector<Step> make_pattern() {
    std::mt19937 random(4711);
    std::uniform_int_distribution<int> slot(0, kSlots - 1);
    std::uniform_int_distribution<int> size(8, 512);
    std::vector<Step> steps(kOperations);
    for (Step &s : steps)
        s = Step{static_cast<uint16_t>(slot(random)), static_cast<uint16_t>(size(random)),
                 (random() & 1) != 0};
    return steps;
}

template <class Alloc, class Release>
void run_pattern(const std::vector<Step> &steps, Alloc alloc, Release release) {
    static void *slots[kSlots];
    for (const Step &s : steps) {
        void *&p = slots[s.slot];
        if (p == nullptr) {
            p = alloc(s.size, s.persistent);
            *static_cast<char *>(p) = 1;
        } else {
            release(p);
            p = nullptr;
        }
    }
    for (void *&p : slots) {
        if (p != nullptr)
            release(p);
        p = nullptr;
    }
}

} // namespace

int main() {
    SM_init_module();
    const std::vector<Step> steps = make_pattern();

    double crt = syss_bench::best_of(kRuns, [&] {
        run_pattern(
            steps, [](int n, bool) { return std::malloc(static_cast<size_t>(n)); },
            [](void *p) { std::free(p); });
    });
    double sm = syss_bench::best_of(kRuns, [&] {
        run_pattern(
            steps,
            [](int n, bool persistent) {
                return persistent ? SM_alloc_persistent(n) : SM_alloc(n);
            },
            [](void *p) { SM_free(p); });
    });
    syss_bench::report("SM mixed 8-512 bytes, 10^6 ops (vs malloc)", sm, crt);

    static void *blocks[kMarkBlocks];
    std::mt19937 random(815);
    std::uniform_int_distribution<int> size(8, 512);
    static int sizes[kMarkBlocks];
    for (int &n : sizes)
        n = size(random);
    int mark = 0;
    auto fill = [&] {
        mark = SM_set_mark();
        for (int i = 0; i < kMarkBlocks; ++i)
            blocks[i] = SM_alloc(sizes[i]);
    };
    double one_by_one = syss_bench::best_of(kRuns, fill, [&] {
        for (int i = 0; i < kMarkBlocks; ++i)
            SM_free(blocks[i]);
        SM_free_to_mark(mark);
    });
    double to_mark = syss_bench::best_of(kRuns, fill, [&] { SM_free_to_mark(mark); });
    syss_bench::report("SM_free_to_mark of 10^5 blocks (vs one by one)", to_mark, one_by_one);
    return 0;
}
