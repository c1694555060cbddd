// Storage areas: the area table, bin arrays, regions, growth and the
// area-level operations.
#include <string.h>

#include "sm_private.h"
#include "syss/mach.h"

namespace sm {

namespace {

// Keeps the table of storage areas and supplies their bins with memory from BSM pools.
// SM_create_area finds or makes a table slot and gives it a bin array and a pool; grow_area later
// takes pool memory, and make_region enters it in the large bin as one free chunk. The table, its
// capacity and the spare bin arrays are shared through g. init_system_areas prepares slots 0 and 1
// without pools, so its caller has to set pool and in_use_flag afterwards.
SM_area_record static_areas[2];
SM_bin static_bins[2][SM_N_BINS];

constexpr int kBinArrayBytes = SM_N_BINS * static_cast<int>(sizeof(SM_bin));

// A result that does not fit 32 bits becomes 0, which the callers treat as failure. With a unit of
// 4096, 5000 gives 8192 and 0xFFFFF001 gives 0.
uint32_t round_up(uint64_t n, uint64_t unit) {
    uint64_t r = (n + unit - 1) / unit * unit;
    return r > UINT32_MAX ? 0 : static_cast<uint32_t>(r);
}

uint32_t granularity() {
    return static_cast<uint32_t>(MACH_ask_allocation_size());
}

void reset_bins(SM_bin *bins) {
    for (int i = 0; i < SM_N_BINS; ++i)
        bin_reset(&bins[i]);
}

// Takes the next bin array of the shared supply, refilling it from BSM's
// default pool when it is empty; NULL when BSM has no memory.
SM_bin *take_bin_array() {
    if (g.supply_left == 0) {
        uint32_t bytes = round_up(16384, granularity());
        int code = 0;
        void *block = bytes ? BSM_alloc(bytes, &code) : nullptr;
        if (block == nullptr)
            return nullptr;
        g.supply = static_cast<SM_bin *>(block);
        // The supply is counted in whole arrays; a tail shorter than kBinArrayBytes stays unused.
        g.supply_left = static_cast<int>(bytes / kBinArrayBytes);
    }
    SM_bin *bins = g.supply;
    g.supply += SM_N_BINS;
    --g.supply_left;
    return bins;
}

// Grows the area table to twice its byte size rounded up to G. The new
// table is installed before the old one can go; the old one is returned
// through *old (NULL when it is the static table). False when BSM refuses.
bool grow_table(SM_area_record **old) {
    *old = nullptr;
    uint64_t old_bytes = static_cast<uint64_t>(g.capacity) * sizeof(SM_area_record);
    uint32_t bytes = round_up(old_bytes * 2, granularity());
    int capacity = static_cast<int>(bytes / sizeof(SM_area_record));
    int code = 0;
    void *block = bytes ? BSM_alloc(bytes, &code) : nullptr;
    if (block == nullptr)
        return false;
    // Zeroed records read as free and without bins, so SM_create_area can take the first slot past
    // the old capacity at once.
    memset(block, 0, bytes);
    memcpy(block, g.areas, static_cast<size_t>(old_bytes));
    SM_area_record *previous = g.areas;
    g.areas = static_cast<SM_area_record *>(block);
    g.capacity = capacity;
    // The static table did not come from BSM, so it must not be handed back for BSM_free.
    if (previous != static_areas)
        *old = previous;
    return true;
}

} // namespace

State g = {static_areas,          2,     false, false,   nullptr, 0, nullptr, 0,
           {false, false, false}, false, false, nullptr, 0};

// The hidden size is 8 rounded up to the alignment: an alignment of 4 keeps 8, one of 16 gives 16.
// The memset also clears pool and in_use_flag, so pools must be assigned after this call.
void init_system_areas() {
    int hidden_align = MACH_type_information[4].alignment;
    int32_t hidden = 8;
    if (hidden_align > 0)
        hidden = (8 + hidden_align - 1) / hidden_align * hidden_align;
    for (int i = 0; i < 2; ++i) {
        SM_area_record &a = static_areas[i];
        memset(&a, 0, sizeof a);
        a.bins = static_bins[i];
        a.hidden = i == 0 ? hidden : 0;
        a.index = i;
        a.transient = i == 0;
        a.general_free = 1;
    }
}

void reset_all_bins() {
    for (int i = 0; i < g.capacity; ++i)
        if (g.areas[i].bins != nullptr)
            reset_bins(g.areas[i].bins);
}

bool check_user_area(int area) {
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return false;
    }
    if (area < 2) {
        report(921, nullptr, area);
        return false;
    }
    return true;
}

const char *area_name_quiet(int area) {
    return area_valid(area) ? BSM_ask_pool_name(g.areas[area].pool) : nullptr;
}

void push_front(SM_bin *b, uintptr_t c) {
    list_insert_after(bin_node(b), c);
}

// Payloads up to kSmallMax go to bin payload / 8, so 24 lands in bin 3.
void insert_free(SM_area_record *a, uintptr_t c, uint32_t payload) {
    if (payload <= static_cast<uint32_t>(kSmallMax)) {
        push_front(&a->bins[payload / 8], c);
        return;
    }
    // The large bin keeps a rough order: a chunk goes first only when it is
    // not larger than the current first chunk, else second.
    SM_bin *large = &a->bins[kLargeBin];
    uintptr_t first = reinterpret_cast<uintptr_t>(large->first);
    if (bin_empty(large) || static_cast<int32_t>(payload) <= header(first))
        push_front(large, c);
    else
        list_insert_after(first, c);
}

// Takes off two fences, a header and a trailer of 4 bytes each, then rounds down to 8: a size of
// 100 gives 84, then 80. Below 16 the unsigned subtraction would wrap, hence the 0.
uint32_t region_payload(uint32_t size) {
    return size < 16 ? 0 : (size - 16) & ~7u;
}

// The fences sit where a preceding trailer and a following header would be. The chunk goes to the
// front of the large bin whatever its size, without the comparison insert_free makes.
void make_region(SM_area_record *a, uintptr_t base, uint32_t size) {
    uint32_t p0 = region_payload(size);
    word(base) = kFence;
    word(base + 4) = static_cast<int32_t>(p0);
    word(base + 8 + p0) = static_cast<int32_t>(p0);
    word(base + 12 + p0) = kFence;
    push_front(&a->bins[kLargeBin], base + 8);
}

// A need of 100 asks for 136 bytes, of which region_payload leaves 120: 104 for the chunk and 16
// for the remainder. A failed growth after start is silent, so a caller can tell only by looking
// at the bins again.
void grow_area(SM_area_record *a, uint64_t need) {
    if (!g.started) {
        report_startup(915);
        return;
    }
    // Room for the chunk and the smallest remainder a split can leave.
    uint64_t n = ((need + 8 + 7) & ~uint64_t(7)) + 24;
    if (n > UINT32_MAX)
        return;
    int code = 0;
    void *block = nullptr;
    uint32_t size = 0;
    if (a->increment == 0) {
        unsigned long actual = 0;
        block = BSM_pool_alloc_block(a->pool, static_cast<uint32_t>(n), &actual, &code);
        size = static_cast<uint32_t>(actual);
    } else {
        BSM_pool_statistics ps;
        memset(&ps, 0, sizeof ps);
        BSM_ask_pool_statistics(a->pool, &ps);
        // The step doubles at most once per growth, when the pool exceeds 16 steps: with 65536
        // that is above 1048576 bytes. SM_free_all_in_area can set it back to initial_increment.
        if (static_cast<uint32_t>(a->increment) < kMegabyte &&
            16ull * static_cast<uint32_t>(a->increment) < ps.n_bytes)
            a->increment *= 2;
        size = round_up(n, static_cast<uint32_t>(a->increment));
        if (size != 0)
            block = BSM_pool_alloc(a->pool, size, &code);
    }
    if (block != nullptr)
        make_region(a, reinterpret_cast<uintptr_t>(block), size);
}

} // namespace sm

using namespace sm;

extern "C" {

int SM_create_area(const char *name, int increment) {
    SM_area_record *old_table = nullptr;
    int slot = -1;
    for (int i = 0; i < g.capacity; ++i) {
        if (!g.areas[i].in_use_flag) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        int first_new = g.capacity;
        if (!grow_table(&old_table)) {
            report(903, nullptr, 0);
            return -1;
        }
        slot = first_new;
    }
    // The record is looked up only now because grow_table moves the whole table.
    SM_area_record *a = &g.areas[slot];
    if (a->bins == nullptr)
        a->bins = take_bin_array();
    int pool = -1;
    if (a->bins != nullptr)
        pool = BSM_create_pool(name);
    // A grown table stays installed on failure, and a bin array already taken stays with the free
    // slot for the next attempt. The old table is released before report, since a handler need not
    // return.
    if (a->bins == nullptr || pool == -1) {
        if (old_table != nullptr)
            BSM_free(old_table);
        report(903, nullptr, 0);
        return -1;
    }
    reset_bins(a->bins);
    a->pool = pool;
    a->max_in_use = 0;
    a->in_use = 0;
    a->with_overhead = 0;
    a->allocs = 0;
    a->frees = 0;
    a->hidden = 0;
    a->retained = 0;
    a->index = slot;
    int32_t inc = 0;
    if (increment > 0) {
        uint32_t r = round_up(static_cast<uint32_t>(increment), granularity());
        inc = r == 0 || r > static_cast<uint32_t>(INT32_MAX) ? 0 : static_cast<int32_t>(r);
    }
    // A negative increment is taken as 0: the area grows in whole megabytes.
    a->initial_increment = inc;
    a->increment = inc;
    a->in_use_flag = 1;
    a->general_free = 1;
    a->transient = 0;
    if (old_table != nullptr)
        BSM_free(old_table);
    return slot;
}

// The slot keeps its bin array, whose links are now stale. With in_use_flag at 0 the walks pass it
// by, and SM_create_area resets the bins before reuse.
void SM_free_area(int area) {
    if (!check_user_area(area))
        return;
    BSM_free_pool(g.areas[area].pool, true);
    g.areas[area].in_use_flag = 0;
}

void SM_free_all_in_area(int area) {
    if (!check_user_area(area))
        return;
    SM_area_record *a = &g.areas[area];
    reset_bins(a->bins);
    // Matching the counters makes the number of live blocks 0, which SM_validate_all compares with
    // its walk.
    a->frees = a->allocs;
    a->in_use = 0;
    a->with_overhead = 0;
    a->retained = 0;
    if (!BSM_is_pool_backable(a->pool)) {
        BSM_free_pool(a->pool, false);
        a->increment = a->initial_increment;
        return;
    }
    BSM_pool_iterator it;
    BSM_pool_init_iterator(a->pool, &it);
    while (BSM_pool_next_iterator(&it)) {
        // Each block kept by the pool becomes one free chunk again. The retained count enters the
        // chain bound in SM_validate_all, which would otherwise be 0 here.
        make_region(a, reinterpret_cast<uintptr_t>(it.start), it.size);
        ++a->retained;
    }
}

void SM_enable_general_free(int area, int flag) {
    if (!check_user_area(area))
        return;
    g.areas[area].general_free = flag != 0;
}

const char *SM_ask_area_name(int area) {
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return nullptr;
    }
    return BSM_ask_pool_name(g.areas[area].pool);
}

int SM_ask_bsm_pool(int area) {
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return -1;
    }
    return g.areas[area].pool;
}

// For an invalid area only *record_size is written. The returned pointer refers to the current
// table and goes stale when SM_create_area grows it.
SM_area_record *SM__ask_area_internal_data(int area, int *record_size, void **bins,
                                           int *bins_size) {
    *record_size = static_cast<int>(sizeof(SM_area_record));
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return nullptr;
    }
    *bins = g.areas[area].bins;
    *bins_size = kBinArrayBytes;
    return &g.areas[area];
}

// Passing a negative number first and then each result visits the live areas in index order; -2
// ends the walk.
int SM_next_area(int area) {
    if (area >= g.capacity)
        return -2;
    for (int i = area < 0 ? 0 : area + 1; i < g.capacity; ++i)
        if (g.areas[i].in_use_flag)
            return i;
    return -2;
}

} // extern "C"
