// Storage manager internals shared by its source files: the module state,
// word access to chunks and regions, bin lists and the block iterator.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "syss/bsm.h"
#include "syss/sm.h"

static_assert(sizeof(void *) == 4, "the chunk and region formats are laid out in 32-bit words");
static_assert(sizeof(SM_statistics) == 14 * 4, "SM_statistics is fourteen words");
static_assert(sizeof(SM_mark_record) == 12, "a mark record is three words");

namespace sm {

// Chunk words are read and written through these types: the same memory is
// seen as user data, as chunk words and as list links.
typedef int32_t __attribute__((may_alias)) word_t;
typedef uint32_t __attribute__((may_alias)) uword_t;

constexpr int32_t kFence = SM_REGION_FENCE;
constexpr int32_t kTagBase = SM_TRAILER_TAG_BASE;
constexpr int32_t kTransientTag = -kTagBase;
constexpr int kLargeBin = 33;
constexpr int32_t kSmallMax = 256;
constexpr int32_t kMarkSize = 12;
constexpr uint32_t kMegabyte = 1048576;
// The largest stored size whose chunk size still fits a signed word.
constexpr int32_t kMaxStored = INT32_MAX - 15;

inline int32_t &word(uintptr_t a) {
    return *reinterpret_cast<word_t *>(a);
}
inline uint32_t &uword(uintptr_t a) {
    return *reinterpret_cast<uword_t *>(a);
}

// Chunk size of a stored size s > 0: s + 8 rounded up to 8, at least 16.
inline uint32_t chunk_size(uint32_t s) {
    return (s + 15u) & ~7u;
}
// Chunk size from a header word (allocated: -s, free: the payload).
inline uint32_t chunk_size_of_header(int32_t h) {
    return h < 0 ? chunk_size(0u - static_cast<uint32_t>(h)) : static_cast<uint32_t>(h) + 8u;
}
inline int32_t header(uintptr_t p) {
    return word(p - 4);
}
inline int32_t tag_of(int32_t area) {
    return -(kTagBase + area);
}

// Free-chunk links: next at p, previous at p + 4 (user pointers or a bin head).
inline uintptr_t next_of(uintptr_t p) {
    return uword(p);
}
inline uintptr_t prev_of(uintptr_t p) {
    return uword(p + 4);
}
inline uintptr_t bin_node(SM_bin *b) {
    return reinterpret_cast<uintptr_t>(b);
}

inline void bin_reset(SM_bin *b) {
    b->first = b;
    b->last = b;
}
inline bool bin_empty(const SM_bin *b) {
    return b->first == b;
}
inline void list_unlink(uintptr_t c) {
    uintptr_t n = next_of(c), pr = prev_of(c);
    uword(pr) = static_cast<uint32_t>(n);
    uword(n + 4) = static_cast<uint32_t>(pr);
}
// Links c right after the node at (a bin head or a chunk).
inline void list_insert_after(uintptr_t at, uintptr_t c) {
    uintptr_t n = next_of(at);
    uword(c) = static_cast<uint32_t>(n);
    uword(c + 4) = static_cast<uint32_t>(at);
    uword(n + 4) = static_cast<uint32_t>(c);
    uword(at) = static_cast<uint32_t>(c);
}

// Transient-chain links of an area-0 block: the last two words before its
// trailer.
inline uintptr_t newer_slot(uintptr_t p) {
    return p + chunk_size_of_header(header(p)) - 16;
}
inline uintptr_t older_slot(uintptr_t p) {
    return p + chunk_size_of_header(header(p)) - 12;
}

struct State {
    SM_area_record *areas;
    int capacity;
    bool started;
    bool start_failed;
    SM_error_handler handler;
    uintptr_t newest;      // newest block of the transient chain, 0 when none
    SM_mark_record *marks; // newest mark
    int32_t last_mark;
    bool options[3];
    bool check_on_free;
    bool dumped_903;
    SM_bin *supply; // next unused bin array of the shared supply
    int supply_left;
};
extern State g;

// ---- Reporting ----
void report(int code, const void *block, int detail);
void report_startup(int code);
// 0 when allocation may go ahead; otherwise 915 or 916, already reported.
int check_started();

// ---- Areas ----
inline bool area_valid(int area) {
    return area >= 0 && area < g.capacity && g.areas[area].in_use_flag;
}
// Valid user area (2 upward), else 920 or 921 reported.
bool check_user_area(int area);
// The pool name of a live area without any report, NULL otherwise.
const char *area_name_quiet(int area);
void push_front(SM_bin *b, uintptr_t c);
void insert_free(SM_area_record *a, uintptr_t c, uint32_t payload);
// Makes the block [base, base + size) a region whose single free chunk is
// pushed at the front of the large bin.
void make_region(SM_area_record *a, uintptr_t base, uint32_t size);
// Payload of the first chunk of a region made from a block of size bytes.
uint32_t region_payload(uint32_t size);
// Adds one region to the area for a chunk of payload need.
void grow_area(SM_area_record *a, uint64_t need);

// ---- Allocation ----
void *alloc_in(SM_area_record *a, int32_t s);
void free_in(int area, void *p);
void *alloc_transient(int32_t n);
// 1 done, 0 impossible, 2 reported error.
int resize_in_place(SM_area_record *a, uintptr_t p, int32_t s);
void chain_unlink(uintptr_t p);
void chain_insert_newer(uintptr_t p, uintptr_t q);
void chain_insert_older(uintptr_t p, uintptr_t q);

// ---- Block iterator ----
struct BlockIterator {
    int pool;
    BSM_pool_iterator bsm;
    uintptr_t current;
    int area;
    int type;
    int state;
    bool single;
    uintptr_t end; // header address that ends the current region
};
// Starts a walk over one area (area >= 0) or over areas of a type (area -2);
// false (after 909 or 912) when the type or state is bad.
bool iter_start(BlockIterator *it, int area, int type, int state);
// Next matching chunk, 0 at the end.
uintptr_t iter_next(BlockIterator *it);

// ---- Checks ----
// Block check with acceptance flags: 1 free, 2 allocated, 4 outside is 901.
int check_block(uintptr_t p, int flags);

} // namespace sm
