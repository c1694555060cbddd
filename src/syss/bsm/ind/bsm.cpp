// Block storage manager: regions from VirtualAlloc recorded as blocks of
// pools in one address-sorted table.
#include "syss/bsm.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bsm_os.h"

#include "syss/mach.h"

// Hands out memory regions obtained from the system and remembers them in one table of records
// sorted by start address, so that an address can be traced to its block and pool by binary
// search. An allocation passes from the public calls through pool_alloc, which makes table room,
// obtains the region, inserts the record and updates the figures; release_block runs the same path
// backwards. The tables themselves come from BSM_os_alloc too, but count as overhead. Inserting or
// removing a record shifts its neighbours, so an index or record pointer holds only until the
// table next changes. BSM_init_module must run before the first allocation, because it sets the
// growth steps.
static_assert(sizeof(BSM_block_record) == 32, "a block record counts 32 bytes");
// Table sizes are computed with the byte constants but copied with sizeof, so both must agree or a
// copy would not match the memory obtained for it.
static_assert(sizeof(BSM_pool_record) == 64, "a pool record counts 64 bytes");

extern "C" {
// System memory is obtained and released through these two pointers, so a replacement must keep
// the calling rules of VirtualAlloc and VirtualFree.
BSM_virtual_alloc_fn BSM__virtual_alloc = VirtualAlloc;
BSM_virtual_free_fn BSM__virtual_free = VirtualFree;
}

namespace {

enum : int {
    kOk = 0,
    kNoMemory = 101,
    kReleaseFailed = 102,
    kNotABlock = 103,
    kInvalidPool = 104,
    kNoBackupHook = 106,
};

constexpr unsigned long kMegabyte = 1048576;
constexpr unsigned long kBlockRecordBytes = 32;
constexpr unsigned long kPoolRecordBytes = 64;
constexpr const char *kPersistentPoolName = "SM system persistent area";

// Slots 0 and 1 exist without any allocation. The pools pointer stays on this array until
// BSM_create_pool finds no free slot, and returns to it in BSM_exit_module.
BSM_pool_record static_pools[2] = {
    {"BSM default pool", 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {"BSM undo pool", 1, 0, 0, 0, 0, 0, 0, 0, 0},
};

BSM_pool_record *pools = static_pools;
// Counts slots, not pools in use; a slot below this number may be free, which is why pool_valid
// also tests in_use.
int pool_count = 2;

BSM_block_record *blocks = nullptr;
int block_count = 0;
int block_capacity = 0;
// End address of the last record, or 0 for an empty table. It lets find_containing reject higher
// addresses without a search, so every insertion and removal must refresh it.
uintptr_t highest_end = 0;

BSM_statistics stats = {};

// Zero means no limit; otherwise it bounds table overhead plus block bytes in BSM_os_alloc.
unsigned long vm_limit = 0;
unsigned long page_size = 0;
unsigned long granularity = 0;
unsigned long block_step = 0; // records added when the block table grows
unsigned long pool_step = 0;  // slots added when the pool table grows

// At most one released region of up to a megabyte is kept here for the next request of exactly the
// same size. It no longer counts in the statistics.
void *cached_region = nullptr;
unsigned long cached_size = 0;

BSM_backup_fn backup_hook = nullptr;
BSM_release_fn release_hook = nullptr;
BSM_monitor_fn monitor = nullptr;
bool initialised = false;

inline uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

bool pool_valid(int pool) {
    return pool >= 0 && pool < pool_count && pools[pool].in_use;
}

void set_code(int *code, int value) {
    if (code)
        *code = value;
}

// Index of the record whose block contains the address, or -1.
int find_containing(const void *address) {
    uintptr_t a = addr(address);
    if (block_count == 0 || a >= highest_end)
        return -1;
    // The loop keeps the answer, if there is one, within lo up to but not including hi, and ends
    // with one candidate. Blocks may have gaps between them, so the candidate's own range is still
    // tested. The end is exclusive: a block from 0x10000 to 0x20000 contains 0x1FFFF but not
    // 0x20000.
    int lo = 0, hi = block_count;
    while (lo + 1 < hi) {
        int mid = (lo + hi) / 2;
        if (a < addr(blocks[mid].start))
            hi = mid;
        else
            lo = mid;
    }
    if (addr(blocks[lo].start) <= a && a < addr(blocks[lo].end))
        return lo;
    return -1;
}

// Index of the record that starts exactly at the address, or -1.
int find_start(const void *start) {
    uintptr_t a = addr(start);
    int lo = 0, hi = block_count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        uintptr_t s = addr(blocks[mid].start);
        if (s == a)
            return mid;
        if (s < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

void update_highest_end() {
    highest_end = block_count > 0 ? addr(blocks[block_count - 1].end) : 0;
}

void notify_monitor(int pool) {
    if (monitor)
        monitor(pool);
}

// Makes room for one more record. The new array is in force before the old
// one goes back to the system.
int grow_block_table() {
    if (block_count < block_capacity)
        return kOk;
    // The capacity grows by a fixed step: with a granularity of 65536 the step is 65536 / 32 =
    // 2048 records, giving 2048, then 4096. With a step of 0, as before BSM_init_module, no room
    // could be added.
    unsigned long capacity = static_cast<unsigned long>(block_capacity) + block_step;
    int code = kOk;
    auto *table =
        static_cast<BSM_block_record *>(BSM_os_alloc(capacity * kBlockRecordBytes, &code));
    if (!table)
        return code;
    if (block_count > 0)
        memcpy(table, blocks, static_cast<size_t>(block_count) * sizeof(BSM_block_record));
    BSM_block_record *old = blocks;
    unsigned long old_capacity = static_cast<unsigned long>(block_capacity);
    blocks = table;
    block_capacity = static_cast<int>(capacity);
    // Adding just the step keeps the overhead equal to the whole current capacity, since the
    // earlier records were counted when they were added.
    stats.overhead += block_step * kBlockRecordBytes;
    if (old)
        return BSM_os_free(old, old_capacity * kBlockRecordBytes);
    return kOk;
}

// Inserts a record behind every record that starts at or below it; returns its index.
int insert_record(void *start, unsigned long size, int pool) {
    // Finds the first record that starts above the new one. With starts 10, 20, 30 and a new start
    // of 20, lo ends at 2, behind the equal one. The caller must have made room with
    // grow_block_table, as no capacity is checked here.
    int lo = 0, hi = block_count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (addr(blocks[mid].start) <= addr(start))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < block_count)
        memmove(&blocks[lo + 1], &blocks[lo],
                static_cast<size_t>(block_count - lo) * sizeof(BSM_block_record));
    BSM_block_record &r = blocks[lo];
    memset(&r, 0, sizeof r);
    r.start = start;
    r.end = static_cast<char *>(start) + size;
    r.size = size;
    r.pool = pool;
    ++block_count;
    update_highest_end();
    return lo;
}

void remove_record(int index) {
    if (index + 1 < block_count)
        memmove(&blocks[index], &blocks[index + 1],
                static_cast<size_t>(block_count - index - 1) * sizeof(BSM_block_record));
    --block_count;
    update_highest_end();
}

// Has the hook back up the block starting at start. The hook may allocate
// or release blocks, so the record is found again by its start afterwards;
// only the fields the hook owns are taken from its copy.
bool back_up(void *start, int mode) {
    int index = find_start(start);
    if (index < 0 || !backup_hook)
        return false;
    // The hook works on a copy because the table may move or shift while it runs, which would
    // leave a pointer into it dangling.
    BSM_block_record copy = blocks[index];
    if (!backup_hook(&copy, mode))
        return false;
    index = find_start(start);
    if (index < 0)
        return false;
    blocks[index].backup = copy.backup;
    blocks[index].user_word = copy.user_word;
    return true;
}

// Releases the block of the record at index. The statistics change only
// once the system has taken the region back; on a refusal the record and
// the figures stay as they were.
int release_block(int index) {
    void *start = blocks[index].start;
    // The release hook runs while the record is still in the table, and the index is looked up
    // again afterwards because the hook may have shifted the records.
    if (blocks[index].backup && release_hook) {
        release_hook(&blocks[index]);
        index = find_start(start);
        if (index < 0)
            return kNotABlock;
    }
    // This copy outlives remove_record, which overwrites the slot; the size, pool and back-up
    // pointer are all needed after that.
    BSM_block_record record = blocks[index];
    int code = BSM_os_free(record.start, record.size);
    if (code != kOk)
        return code;
    remove_record(index);
    stats.n_frees++;
    stats.bytes_in_use -= record.size;
    if (record.pool >= 0 && record.pool < pool_count) {
        BSM_pool_record &p = pools[record.pool];
        p.n_frees++;
        p.n_blocks--;
        p.n_bytes -= record.size;
        p.overhead -= kBlockRecordBytes;
    }
    // The back-up is a block with its own record, so it goes back through BSM_free, which
    // re-enters this function. It comes last because it shifts the table again; its result becomes
    // the result of the whole release.
    if (record.backup)
        code = BSM_free(record.backup);
    notify_monitor(record.pool);
    return code;
}

void *pool_alloc(int pool, unsigned long size, int *code) {
    set_code(code, kOk);
    if (!pool_valid(pool)) {
        set_code(code, kInvalidPool);
        return nullptr;
    }
    // Room for the record is secured before the region is requested, so a region once obtained can
    // be recorded without a further step that might fail.
    int c = grow_block_table();
    if (c != kOk) {
        set_code(code, c);
        return nullptr;
    }
    void *region = BSM_os_alloc(size, &c);
    if (!region) {
        set_code(code, c);
        return nullptr;
    }
    insert_record(region, size, pool);

    stats.n_allocs++;
    stats.bytes_in_use += size;
    // Both peaks rise together, but BSM_reset_watermark lowers the watermark to the current use
    // while the maximum stays.
    if (stats.max_bytes_in_use < stats.bytes_in_use)
        stats.max_bytes_in_use = stats.bytes_in_use;
    if (stats.watermark < stats.bytes_in_use)
        stats.watermark = stats.bytes_in_use;

    BSM_pool_record &p = pools[pool];
    p.n_allocs++;
    p.n_blocks++;
    if (p.max_blocks < p.n_blocks)
        p.max_blocks = p.n_blocks;
    p.n_bytes += size;
    if (p.max_bytes < p.n_bytes)
        p.max_bytes = p.n_bytes;
    p.overhead += kBlockRecordBytes;

    void *result = region;
    // In a backable pool a block without a back-up must not be handed out. A failed back-up sends
    // it through release_block, which takes back the byte and block counts, while n_allocs and
    // n_frees both keep their increase.
    if (p.backable && !back_up(region, 1)) {
        int index = find_start(region);
        if (index >= 0)
            release_block(index);
        set_code(code, kNoMemory);
        result = nullptr;
    }
    notify_monitor(pool);
    return result;
}

// Size rounded up to whole megabytes (0 becomes one); false when that wraps.
bool round_to_megabytes(unsigned long size, unsigned long *rounded) {
    if (size == 0) {
        *rounded = kMegabyte;
        return true;
    }
    // Adding kMegabyte - 1 must not wrap. With a 32-bit unsigned long, 0xFFF00000 is the largest
    // size accepted and stays as it is, while 0xFFF00001 is refused. A size of 1 becomes 1048576,
    // and 1048577 becomes 2097152.
    if (size > ~0ul - (kMegabyte - 1))
        return false;
    *rounded = (size + kMegabyte - 1) & ~(kMegabyte - 1);
    return true;
}

void *pool_alloc_block(int pool, unsigned long size, unsigned long *actual_size, int *code) {
    unsigned long rounded = 0;
    if (!round_to_megabytes(size, &rounded)) {
        if (actual_size)
            *actual_size = 0;
        set_code(code, kNoMemory);
        return nullptr;
    }
    // The rounded size is stored before the allocation is tried, so callers must judge success by
    // the returned pointer and not by this value.
    if (actual_size)
        *actual_size = rounded;
    return pool_alloc(pool, rounded, code);
}

} // namespace

/* ---- Operating-system memory ---- */

extern "C" void *BSM_os_alloc(unsigned long size, int *code) {
    set_code(code, kOk);
    if (vm_limit != 0) {
        // The sum is formed in 64 bits so that it cannot wrap below the limit where unsigned long
        // has 32 bits.
        unsigned long long wanted =
            static_cast<unsigned long long>(stats.overhead) + stats.bytes_in_use + size;
        if (wanted > vm_limit) {
            set_code(code, kNoMemory);
            return nullptr;
        }
    }
    // The kept region leaves the cache whether or not it fits. When reused it still holds its
    // former contents, whereas fresh pages from VirtualAlloc are zero, so callers must not count
    // on zeroed memory.
    if (cached_region) {
        void *region = cached_region;
        bool same = cached_size == size;
        cached_region = nullptr;
        cached_size = 0;
        if (same)
            return region;
        BSM__virtual_free(region, 0, MEM_RELEASE);
    }
    void *region = BSM__virtual_alloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!region)
        set_code(code, kNoMemory);
    return region;
}

// Releases a region, or keeps it when it is no larger than a megabyte. The cache holds one region,
// so its present occupant is released first. The size must be the one the region was allocated
// with, because a later request is matched against it; VirtualFree itself needs size 0 with
// MEM_RELEASE.
extern "C" int BSM_os_free(void *region, unsigned long size) {
    int code = kOk;
    if (cached_region) {
        if (!BSM__virtual_free(cached_region, 0, MEM_RELEASE))
            code = kReleaseFailed;
        cached_region = nullptr;
        cached_size = 0;
    }
    if (size > kMegabyte)
        return BSM__virtual_free(region, 0, MEM_RELEASE) ? kOk : kReleaseFailed;
    // A refusal above leaves the region with the caller, still intact.
    if (code != kOk)
        return code;
    cached_region = region;
    cached_size = size;
    return kOk;
}

/* ---- Module ---- */

extern "C" void BSM_init_module(void) {
    if (initialised)
        return;
    initialised = true;
    const char *limit = getenv("BSM_PSEUDO_VM_LIMIT");
    // Base 0 lets the variable be decimal, octal or hexadecimal: 0x100000 gives 1048576 bytes.
    // Text without a leading number gives 0, hence no limit.
    vm_limit = limit ? strtoul(limit, nullptr, 0) : 0;
    int page = MACH_ask_page_size();
    int gran = MACH_ask_allocation_size();
    page_size = page > 0 ? static_cast<unsigned long>(page) : 0;
    granularity = gran > 0 ? static_cast<unsigned long>(gran) : 0;
    block_step = granularity / kBlockRecordBytes;
    pool_step = granularity / kPoolRecordBytes;
}

// Gives back all blocks and both tables and restores the two static pools with cleared figures.
// The hooks, the monitor, the limit and the growth steps stay set, so allocation can start again
// without another BSM_init_module, which would return at once anyway.
extern "C" int BSM_exit_module(void) {
    if (release_hook) {
        for (int i = 0; i < block_count; i++) {
            if (!blocks[i].backup)
                continue;
            void *start = blocks[i].start;
            release_hook(&blocks[i]);
            // The hook may move records. If this one is gone, its successor now sits at the same
            // index, so i steps back and the loop's increment lands on it: with record 4 gone, i
            // becomes 3 and then 4.
            int again = find_start(start);
            if (again >= 0)
                i = again;
            else
                i--;
        }
    }
    // BSM_os_free does not touch the table, so a plain index is enough here. The table must go
    // after this loop, which still reads it.
    for (int i = 0; i < block_count; i++)
        BSM_os_free(blocks[i].start, blocks[i].size);
    if (blocks)
        BSM_os_free(blocks, static_cast<unsigned long>(block_capacity) * kBlockRecordBytes);
    if (pools != static_pools)
        BSM_os_free(pools, static_cast<unsigned long>(pool_count) * kPoolRecordBytes);
    for (BSM_pool_record &p : static_pools) {
        p.backable = 0;
        p.n_allocs = p.n_frees = p.n_bytes = p.max_bytes = 0;
        p.n_blocks = p.max_blocks = p.overhead = 0;
    }
    pools = static_pools;
    pool_count = 2;
    blocks = nullptr;
    block_count = 0;
    block_capacity = 0;
    highest_end = 0;
    stats = BSM_statistics{};
    return kOk;
}

/* ---- Blocks ---- */

extern "C" void *BSM_alloc(unsigned long size, int *code) {
    return pool_alloc(0, size, code);
}

extern "C" void *BSM_alloc_block(unsigned long size, unsigned long *actual_size, int *code) {
    return pool_alloc_block(0, size, actual_size, code);
}

extern "C" void *BSM_pool_alloc(int pool, unsigned long size, int *code) {
    return pool_alloc(pool, size, code);
}

extern "C" void *BSM_pool_alloc_block(int pool, unsigned long size, unsigned long *actual_size,
                                      int *code) {
    return pool_alloc_block(pool, size, actual_size, code);
}

// Takes the exact start address of a block; an address inside a block gives kNotABlock, although
// BSM_valid_address accepts it.
extern "C" int BSM_free(void *block) {
    int index = find_start(block);
    if (index < 0)
        return kNotABlock;
    return release_block(index);
}

extern "C" bool BSM_valid_address(const void *address) {
    return find_containing(address) >= 0;
}

// Returns the pool, or -1 when no block contains the address. The index stored is the one the user
// word functions below expect, and it goes stale when the table changes.
extern "C" int BSM_pool_locate(const void *address, int *block_index) {
    int index = find_containing(address);
    if (block_index)
        *block_index = index;
    return index >= 0 ? blocks[index].pool : -1;
}

// The pointer leads into the live table, so it must not be kept across an allocation or release.
extern "C" BSM_block_record *BSM__pool_locate_block_p(const void *address) {
    int index = find_containing(address);
    return index >= 0 ? &blocks[index] : nullptr;
}

// The pool argument is ignored, since the index already covers the blocks of all pools. An index
// out of range gives 0, the same as a word not yet set.
extern "C" int BSM_ask_block_user_ptr(int, int block_index) {
    if (block_index < 0 || block_index >= block_count)
        return 0;
    return blocks[block_index].user_word;
}

extern "C" void BSM_set_block_user_ptr(int, int block_index, int value) {
    if (block_index < 0 || block_index >= block_count)
        return;
    blocks[block_index].user_word = value;
}

// The callback receives the live record. It should not allocate or release blocks: removing the
// current record, for instance, moves the next one into its place and the loop steps past it.
extern "C" void BSM__for_all_blocks(BSM_block_fn fn, void *arg) {
    if (!fn)
        return;
    for (int i = 0; i < block_count; i++)
        fn(&blocks[i], arg);
}

/* ---- Pools ---- */

extern "C" int BSM_create_pool(const char *name) {
    int slot = -1;
    for (int i = 0; i < pool_count; i++) {
        if (!pools[i].in_use) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        // The first dynamic table has pool_step slots in all, including the two copied static
        // ones; later tables add pool_step more. With a granularity of 65536 that is 65536 / 64 =
        // 1024 slots, then 2048. Either way the overhead grows by pool_step records.
        unsigned long count =
            pools == static_pools ? pool_step : static_cast<unsigned long>(pool_count) + pool_step;
        // Stops when the new table would be no larger than the old one, as with a step of 0 or a
        // count that wrapped.
        if (count <= static_cast<unsigned long>(pool_count))
            return -1;
        int code = kOk;
        auto *table = static_cast<BSM_pool_record *>(BSM_os_alloc(count * kPoolRecordBytes, &code));
        if (!table)
            return -1;
        memcpy(table, pools, static_cast<size_t>(pool_count) * sizeof(BSM_pool_record));
        // The new slots must read as free, and the region may be a reused one with old contents.
        memset(&table[pool_count], 0,
               static_cast<size_t>(count - static_cast<unsigned long>(pool_count)) *
                   sizeof(BSM_pool_record));
        BSM_pool_record *old = pools;
        unsigned long old_count = static_cast<unsigned long>(pool_count);
        pools = table;
        slot = pool_count;
        pool_count = static_cast<int>(count);
        stats.overhead += pool_step * kPoolRecordBytes;
        if (old != static_pools)
            BSM_os_free(old, old_count * kPoolRecordBytes);
    }
    BSM_pool_record &p = pools[slot];
    memset(&p, 0, sizeof p);
    p.in_use = 1;
    if (name) {
        strncpy(p.name, name, sizeof p.name - 1);
        p.name[sizeof p.name - 1] = '\0';
    }
    p.overhead = kPoolRecordBytes;
    return slot;
}

// Releases the blocks of a pool and, on request, its slot. Pools 0 and 1 are refused. A failure
// does not stop the walk; the first code is returned at the end.
extern "C" int BSM_free_pool(int pool, bool release) {
    if (pool <= 1 || !pool_valid(pool))
        return kInvalidPool;
    int first_failure = kOk;
    for (int i = block_count - 1; i >= 0;) {
        if (blocks[i].pool != pool) {
            i--;
            continue;
        }
        int code = release_block(i);
        if (code != kOk && first_failure == kOk)
            first_failure = code;
        // A release may also remove a back-up block below this one.
        i = i - 1 < block_count - 1 ? i - 1 : block_count - 1;
    }
    // A pool that still holds blocks keeps its slot, so that its records
    // never pass to the next pool created there.
    bool empty = true;
    for (int i = 0; i < block_count && empty; i++)
        empty = blocks[i].pool != pool;
    if (release && empty)
        pools[pool].in_use = 0;
    return first_failure;
}

extern "C" const char *BSM_ask_pool_name(int pool) {
    return pool_valid(pool) ? pools[pool].name : nullptr;
}

// The value -2 both starts the walk and marks its end, so a caller loops from -2 until -2 comes
// back. Free slots are skipped.
extern "C" int BSM_next_pool(int pool) {
    int i = pool == -2 ? 0 : pool + 1;
    if (i < 0)
        i = 0;
    for (; i < pool_count; i++)
        if (pools[i].in_use)
            return i;
    return -2;
}

extern "C" int BSM_pool_init_iterator(int pool, BSM_pool_iterator *iterator) {
    iterator->pool = pool;
    iterator->index = -1;
    iterator->start = nullptr;
    iterator->size = 0;
    return 0;
}

// The position is a table index, not an address, so blocks should not be allocated or released
// between calls. Once exhausted, the index rests at the table's end and further calls on an
// unchanged table return false.
extern "C" bool BSM_pool_next_iterator(BSM_pool_iterator *iterator) {
    int i = iterator->index < -1 ? 0 : iterator->index + 1;
    for (; i < block_count; i++) {
        if (blocks[i].pool == iterator->pool) {
            iterator->index = i;
            iterator->start = blocks[i].start;
            iterator->size = blocks[i].size;
            return true;
        }
    }
    iterator->index = block_count;
    return false;
}

/* ---- Undo and monitor ---- */

extern "C" void BSM__register_undo_functions(BSM_backup_fn backup, BSM_release_fn release) {
    backup_hook = backup;
    release_hook = release;
}

// Backs up the blocks a pool already has, then marks it so that pool_alloc does the same for new
// ones. After a failure the pool stays unmarked, but finished back-ups remain, and a repeated call
// skips those blocks.
extern "C" int BSM_set_pool_backable(int pool) {
    if (pool <= 1 || !pool_valid(pool) || strcmp(pools[pool].name, kPersistentPoolName) == 0)
        return kInvalidPool;
    if (!backup_hook)
        return kNoBackupHook;
    if (pools[pool].backable)
        return kOk;
    for (int i = 0; i < block_count; i++) {
        if (blocks[i].pool != pool || blocks[i].backup)
            continue;
        void *start = blocks[i].start;
        if (!back_up(start, 0))
            return kNoMemory;
        // The hook may have inserted records, so the walk continues from where this block now
        // stands. back_up has just found it, so the search succeeds.
        i = find_start(start);
    }
    pools[pool].backable = 1;
    return kOk;
}

extern "C" bool BSM_is_pool_backable(int pool) {
    return pool > 1 && pool_valid(pool) && pools[pool].backable;
}

// Replaces the monitor and returns the former one, so that a caller can restore it; null turns
// notification off.
extern "C" BSM_monitor_fn BSM_register_monitor(BSM_monitor_fn fn) {
    BSM_monitor_fn previous = monitor;
    monitor = fn;
    return previous;
}

/* ---- Statistics ---- */

extern "C" void BSM_ask_statistics(BSM_statistics *statistics) {
    *statistics = stats;
}

extern "C" int BSM_ask_pool_statistics(int pool, BSM_pool_statistics *statistics) {
    if (!pool_valid(pool))
        return kInvalidPool;
    const BSM_pool_record &p = pools[pool];
    statistics->n_allocs = p.n_allocs;
    statistics->n_frees = p.n_frees;
    statistics->n_bytes = p.n_bytes;
    statistics->max_bytes = p.max_bytes;
    statistics->n_blocks = p.n_blocks;
    statistics->max_blocks = p.max_blocks;
    statistics->overhead = p.overhead;
    return kOk;
}

// Starts a new measuring period at the current use and returns the peak of the previous one. For
// example, with a peak of 5 MB and 2 MB still in use it returns 5 MB and leaves 2 MB.
extern "C" unsigned long BSM_reset_watermark(void) {
    unsigned long previous = stats.watermark;
    stats.watermark = stats.bytes_in_use;
    return previous;
}

extern "C" void BSM_print_statistics(void) {
    BSM_custom_print_statistics(stdout, fprintf);
}

extern "C" void BSM_custom_print_statistics(FILE *stream, custom_print_fn fn) {
    fn(stream, "Basic Storage Manager statistics\n");
    fn(stream, "================================\n");
    fn(stream, "bytes in use: %lu (max %lu), ", stats.bytes_in_use, stats.max_bytes_in_use);
    fn(stream, "n_allocs: %lu, ", stats.n_allocs);
    fn(stream, "n_frees: %lu, ", stats.n_frees);
    fn(stream, "overhead: %lu\n\n", stats.overhead);
    for (int pool = BSM_next_pool(-2); pool != -2; pool = BSM_next_pool(pool)) {
        const BSM_pool_record &p = pools[pool];
        fn(stream, "Pool %s, id %d\n", p.name, pool);
        fn(stream, "============================\n");
        fn(stream, "n_allocs: %lu, ", p.n_allocs);
        fn(stream, "n_frees: %lu, ", p.n_frees);
        fn(stream, "n_bytes: %lu (max %lu), ", p.n_bytes, p.max_bytes);
        fn(stream, "n_blocks: %lu (max %lu), ", p.n_blocks, p.max_blocks);
        fn(stream, "overhead: %lu\n\n", p.overhead);
    }
}
