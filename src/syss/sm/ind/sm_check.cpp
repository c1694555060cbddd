// Block iteration, integrity checks, statistics, size histograms and the
// allocation-tracking queries.
#include <string.h>

#include "sm_private.h"
#include "syss/mach.h"

namespace sm {

namespace {

// Opens the first block of the iterator's area, or of a later live area
// when the walk spans areas; false when there is none.
bool open_block(BlockIterator *it, bool first_in_area) {
    // Each pass tries the current pool for another block and moves to the next live area when it
    // has none. A single-area walk, or type 2, which covers area 0 alone, stops instead.
    for (;;) {
        if (first_in_area) {
            if (area_valid(it->area)) {
                it->pool = g.areas[it->area].pool;
                BSM_pool_init_iterator(it->pool, &it->bsm);
            } else {
                it->pool = -1;
            }
        }
        if (it->pool != -1 && BSM_pool_next_iterator(&it->bsm)) {
            uintptr_t base = reinterpret_cast<uintptr_t>(it->bsm.start);
            // This is the address of the closing fence, which advance compares with the next
            // header's address.
            it->end = base + 12 + region_payload(it->bsm.size);
            it->current = base + 8;
            return true;
        }
        if (it->single || it->type == 2)
            return false;
        do {
            ++it->area;
        } while (it->area < g.capacity && !area_valid(it->area));
        if (it->area >= g.capacity)
            return false;
        first_in_area = true;
    }
}

// The chunk after c, or the first chunk of the next block; 0 at the end.
// A region ends by position: an allocated chunk of stored size 234567 has
// the fence value as its header.
uintptr_t advance(BlockIterator *it, uintptr_t c) {
    // The sum is 64 bits wide so that it cannot wrap at the top of a 32-bit address space. For a
    // block at 4096 of 4096 bytes, end is 8188; one free chunk of 4080 at 4104 leads to 8192,
    // whose header address 8188 is not below end, so the block is finished.
    uint64_t next = static_cast<uint64_t>(c) + chunk_size_of_header(header(c));
    if (next - 4 < it->end)
        return static_cast<uintptr_t>(next);
    return open_block(it, false) ? it->current : 0;
}

// Bit 1 selects allocated chunks and bit 2 free ones. A zero header passes as free, so check_block
// gets to see it and report 913.
bool matches(int state, int32_t h) {
    return (h < 0 && (state & 1)) || (h >= 0 && (state & 2));
}

// Yields -1 for a pool that no live area owns, which check_block treats as corruption.
int owner_of_pool(int pool) {
    for (int i = 0; i < g.capacity; ++i)
        if (g.areas[i].in_use_flag && g.areas[i].pool == pool)
            return i;
    return -1;
}

int fail(int code, const void *block, int detail) {
    report(code, block, detail);
    return code;
}

// The limits must ascend. Transient blocks count without the 8 bytes of chain links in front of
// their trailer, so a stored size of 108 counts as 100.
void fill_histogram(BlockIterator *it, int n, const int *limits, int *counts, unsigned *max) {
    uint32_t largest = 0;
    for (uintptr_t c = iter_next(it); c != 0; c = iter_next(it)) {
        int32_t h = header(c);
        uint32_t size;
        if (h < 0) {
            size = 0u - static_cast<uint32_t>(h);
            if (word(c + chunk_size(size) - 8) == kTransientTag)
                size -= 8;
        } else {
            size = static_cast<uint32_t>(h);
        }
        if (size > largest)
            largest = size;
        // Finds the last limit not above size; smaller sizes affect only the maximum. With limits
        // 0, 64, 1024 and size 100, lo and hi go from 0, 3 to 1, 3 to 1, 2, and counts[1] is
        // raised.
        if (n > 0 && static_cast<int64_t>(size) >= limits[0]) {
            int lo = 0, hi = n;
            while (lo + 1 != hi) {
                int mid = (lo + hi) / 2;
                if (static_cast<int64_t>(size) < limits[mid])
                    hi = mid;
                else
                    lo = mid;
            }
            ++counts[lo];
        }
    }
    *max = largest;
}

// The ~0u remains when iter_start refuses the walk, which sets it apart from the 0 of a walk that
// met no blocks.
void clear_histogram(int n, int *counts, unsigned *max) {
    for (int i = 0; i < n; ++i)
        counts[i] = 0;
    *max = ~0u;
}

// Adds to the half, so callers must zero it first. Over several areas the maxima are sums of
// separate peaks, which need not have occurred together.
void fill_half(SM_statistics_half *h, const SM_area_record *a) {
    BSM_pool_statistics ps;
    memset(&ps, 0, sizeof ps);
    BSM_ask_pool_statistics(a->pool, &ps);
    h->in_use += a->in_use;
    h->with_overhead += a->with_overhead;
    h->from_bsm += static_cast<int32_t>(ps.n_bytes);
    h->allocs += a->allocs;
    h->frees += a->frees;
    h->max_in_use += static_cast<int32_t>(a->max_in_use);
    h->max_from_bsm += static_cast<int32_t>(ps.max_bytes);
}

// Row i takes six ints from rows[6 * i], so rows needs room for 6 * n.
void zero_rows(int n, int *rows, int *counts, int *bytes) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 6; ++j)
            rows[6 * i + j] = 0;
        counts[i] = 0;
        bytes[i] = 0;
    }
}

} // namespace

// Type 1 starts at area 1, type 2 stays in area 0 and type 4 covers both; a single-area walk
// ignores type. No block is opened here, so an invalid single area shows up as an immediate 0 from
// iter_next.
bool iter_start(BlockIterator *it, int area, int type, int state) {
    memset(it, 0, sizeof *it);
    it->pool = -1;
    it->single = area != SM_ALL_AREAS;
    if (!it->single && type != 1 && type != 2 && type != 4) {
        report(909, nullptr, type);
        return false;
    }
    if (state < 1 || state > 3) {
        report(912, nullptr, state);
        return false;
    }
    it->type = it->single ? 4 : type;
    it->state = state;
    it->area = it->single ? area : (type == 1 ? 1 : 0);
    return true;
}

// The step starts from the header of the chunk returned last, so that chunk must still be in place
// when the next call comes.
uintptr_t iter_next(BlockIterator *it) {
    uintptr_t c;
    if (it->current == 0) {
        // A walk starts, or starts again after its end.
        if (!it->single)
            it->area = it->type == 1 ? 1 : 0;
        c = open_block(it, true) ? it->current : 0;
    } else {
        c = advance(it, it->current);
    }
    while (c != 0 && !matches(it->state, header(c)))
        c = advance(it, c);
    it->current = c;
    return c;
}

// Flag 1 admits free chunks and flag 2 allocated ones. Flag 4 marks an address given by a caller,
// so a failed lookup is reported as 901, a bad address, rather than 914, corruption. The result is
// 0 or the code reported.
int check_block(uintptr_t p, int flags) {
    const void *vp = reinterpret_cast<const void *>(p);
    if (!MACH_test_alignment(vp, 8))
        return fail(901, vp, 0);
    int index = -1;
    // The lookup uses p - 8, which for the first chunk of a block is the block's own start.
    int pool = BSM_pool_locate(reinterpret_cast<const void *>(p - 8), &index);
    if (pool == -1)
        return (flags & 4) ? fail(901, vp, 0) : fail(914, nullptr, 1062);
    int owner = owner_of_pool(pool);
    if (owner < 0)
        return fail(914, nullptr, 1074);
    int32_t h = header(p);
    if (h == 0)
        return fail(913, vp, 0);
    if (h < 0 && !(flags & 2))
        return fail(914, nullptr, 1088);
    if (h > 0 && !(flags & 1))
        return fail(908, vp, 0);
    uintptr_t tp = static_cast<uintptr_t>(static_cast<uint32_t>(p) + chunk_size_of_header(h) - 8u);
    int tindex = -1;
    BSM_pool_locate(reinterpret_cast<const void *>(tp), &tindex);
    // A damaged size could point anywhere, so the trailer must be found under the same index as
    // the header before it is read.
    if (tindex != index)
        return (flags & 4) ? fail(901, vp, 0) : fail(914, vp, 1121);
    int32_t t = word(tp);
    const SM_area_record &a = g.areas[owner];
    // An allocated chunk ends in the tag of its area, a free one in a copy of its header.
    if (h < 0 ? t != tag_of(a.index) : t != h)
        return fail(906, vp, t);
    if (h < 0 && a.transient) {
        // The two chain links are the last 8 bytes before the trailer; 0 stands for no neighbour.
        uintptr_t links[2] = {uword(tp - 8), uword(tp - 4)};
        for (uintptr_t l : links)
            if (l != 0 && !BSM_valid_address(reinterpret_cast<const void *>(l)))
                return fail(906, vp, 0);
    }
    return 0;
}

} // namespace sm

using namespace sm;

extern "C" {

// Before the start the 915 is only returned, without a report.
int SM_validate(void *p) {
    if (!g.started)
        return 915;
    return check_block(reinterpret_cast<uintptr_t>(p), 2 | 4);
}

// First follows the free chains of each live area, then walks the blocks and compares their number
// with the counters. The chain and block checks stop at the first fault.
int SM_validate_all(void) {
    if (!g.started)
        return 915;
    for (int i = 0; i < g.capacity; ++i) {
        const SM_area_record &a = g.areas[i];
        if (!a.in_use_flag)
            continue;
        // Limits the length of each chain so that a loop in it ends. With 10 allocations, 7 frees
        // and 1 retained block the bound is 2 * 3 + 1 = 7.
        uint32_t bound =
            2u * static_cast<uint32_t>(a.allocs - a.frees) + static_cast<uint32_t>(a.retained);
        for (int b = 0; b < SM_N_BINS; ++b) {
            uintptr_t head = bin_node(&a.bins[b]);
            uint32_t count = 0;
            for (uintptr_t c = next_of(head); c != head; c = next_of(c)) {
                if (c == 0)
                    return fail(919, nullptr, 1252);
                // The chunk is checked before its links are followed; an allocated chunk in a free
                // chain gives 914.
                int r = check_block(c, 1);
                if (r != 0)
                    return r;
                if (++count > bound)
                    return fail(919, nullptr, 1270);
                uintptr_t prev = prev_of(c);
                if (prev == 0)
                    return fail(919, nullptr, 1275);
                // The list head is exempt because a bin may lie in static storage, outside BSM's
                // memory.
                if (prev != head && !BSM_valid_address(reinterpret_cast<const void *>(prev)))
                    return fail(919, nullptr, 1288);
                if (next_of(prev) != c)
                    return fail(919, nullptr, 1294);
            }
        }
    }
    BlockIterator it;
    iter_start(&it, SM_ALL_AREAS, 4, 3);
    int32_t transient = 0, others = 0;
    for (uintptr_t c = iter_next(&it); c != 0; c = iter_next(&it)) {
        int r = check_block(c, 1 | 2);
        if (r != 0)
            return r;
        int32_t h = header(c);
        if (h < 0) {
            if (word(c + chunk_size_of_header(h) - 8) == kTransientTag)
                ++transient;
            else
                ++others;
        }
    }
    int32_t expected_transient =
        g.areas[SM_TRANSIENT_AREA].allocs - g.areas[SM_TRANSIENT_AREA].frees;
    int32_t expected_others = 0;
    // Starts at 1 because area 0, the transient one, has its own count.
    for (int i = 1; i < g.capacity; ++i)
        if (g.areas[i].in_use_flag)
            expected_others += g.areas[i].allocs - g.areas[i].frees;
    bool bad_transient = transient != expected_transient;
    bool bad_others = others != expected_others;
    if (bad_transient)
        report(917, nullptr, transient - expected_transient);
    if (bad_others)
        report(918, nullptr, others - expected_others);
    // Both mismatches are reported, but only one code can be returned, and 918 takes precedence.
    return bad_others ? 918 : bad_transient ? 917 : 0;
}

void SM_ask_area_statistics(int area, SM_statistics *s) {
    memset(s, 0, sizeof *s);
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return;
    }
    fill_half(area == SM_TRANSIENT_AREA ? &s->transient : &s->persistent, &g.areas[area]);
}

void SM_ask_statistics(SM_statistics *s) {
    memset(s, 0, sizeof *s);
    for (int i = 0; i < g.capacity; ++i) {
        if (!g.areas[i].in_use_flag)
            continue;
        fill_half(i == SM_TRANSIENT_AREA ? &s->transient : &s->persistent, &g.areas[i]);
    }
}

void SM_ask_current_usage(int n, const int *limits, int *counts, unsigned *max, int type,
                          int state) {
    clear_histogram(n, counts, max);
    BlockIterator it;
    if (iter_start(&it, SM_ALL_AREAS, type, state))
        fill_histogram(&it, n, limits, counts, max);
}

// An invalid area leaves counts and *max untouched, as the check comes before they are cleared.
void SM_ask_area_current_usage(int area, int n, const int *limits, int *counts, unsigned *max,
                               int state) {
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return;
    }
    clear_histogram(n, counts, max);
    BlockIterator it;
    if (iter_start(&it, area, 4, state))
        fill_histogram(&it, n, limits, counts, max);
}

void SM_ask_top_allocators_in_area(int n, int *rows, int *counts, int *bytes, int area) {
    (void)area;
    zero_rows(n, rows, counts, bytes);
}

void SM_ask_top_allocators(int n, int *rows, int *counts, int *bytes, int selector) {
    (void)selector;
    zero_rows(n, rows, counts, bytes);
}

void SM_ask_top_size_allocators(int n, int type, int *rows, int *counts, int *bytes) {
    (void)type;
    zero_rows(n, rows, counts, bytes);
}

void SM_reset_allocator(void) {}

void SM_zero_allocators(void) {}

} // extern "C"
