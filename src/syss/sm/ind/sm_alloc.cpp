// Allocation, release, resizing and aligned allocation inside an area, the
// public allocation entry points and the block queries.
#include <string.h>

#include "sm_private.h"

namespace sm {

namespace {

uintptr_t first_of(SM_bin *b) {
    return reinterpret_cast<uintptr_t>(b->first);
}

// Writes the payload size at both ends of a free chunk; the trailer lets free_in step back to it
// from the chunk after. A payload of 40 puts 40 at c - 4 and at c + 40, 48 bytes in all.
void write_free(uintptr_t c, uint32_t payload) {
    word(c - 4) = static_cast<int32_t>(payload);
    word(c + payload) = static_cast<int32_t>(payload);
}

void push_by_size(SM_area_record *a, uintptr_t c, uint32_t payload) {
    push_front(&a->bins[payload <= static_cast<uint32_t>(kSmallMax) ? payload / 8 : kLargeBin], c);
}

// Stores the size negated, which tells an allocated chunk from a free one, and the area's tag in
// the last word. in_use leaves out the hidden bytes, while with_overhead counts whole chunks. c
// must already be off its free list.
void mark_allocated(SM_area_record *a, uintptr_t c, int32_t s, uint32_t cs) {
    word(c - 4) = -s;
    word(c + cs - 8) = tag_of(a->index);
    ++a->allocs;
    a->in_use += s - a->hidden;
    if (static_cast<uint32_t>(a->in_use) > a->max_in_use)
        a->max_in_use = static_cast<uint32_t>(a->in_use);
    a->with_overhead += static_cast<int32_t>(cs);
}

// First chunk of the large bin whose payload is P or leaves a remainder of
// at least a minimum chunk.
uintptr_t large_first_fit(SM_bin *large, uint32_t P) {
    uintptr_t head = bin_node(large);
    for (uintptr_t c = first_of(large); c != head; c = next_of(c)) {
        uint32_t f = static_cast<uint32_t>(header(c));
        // A remainder needs a header, a trailer and 8 payload bytes. For P = 40, a chunk of 48 is
        // passed over and one of 56 leaves a free payload of 8.
        if (f == P || f >= P + 16)
            return c;
    }
    return 0;
}

// Looks at no more than 25 chunks; an exact fit further down is left to large_first_fit, which may
// take a bigger chunk ahead of it.
uintptr_t large_exact(SM_bin *large, uint32_t P) {
    uintptr_t head = bin_node(large);
    int seen = 0;
    for (uintptr_t c = first_of(large); c != head && seen < 25; c = next_of(c), ++seen)
        if (static_cast<uint32_t>(header(c)) == P)
            return c;
    return 0;
}

// True when the free chunk q of chunk size cs is the whole of its region:
// its predecessor word is the start fence (no trailer can equal the fence)
// and its end is the region's end by position, not only by the fence value,
// since an allocated chunk of stored size 234567 has the fence as header.
bool spans_region(uintptr_t q, uint32_t cs) {
    if (word(q - 8) != kFence || word(q + cs - 4) != kFence)
        return false;
    BSM_block_record *rec = BSM__pool_locate_block_p(reinterpret_cast<void *>(q - 8));
    if (rec == nullptr || reinterpret_cast<uintptr_t>(rec->start) != q - 8)
        return false;
    return cs == region_payload(rec->size) + 8;
}

// Recovers the area index from a trailer word. The 64-bit subtraction copes with arbitrary words,
// but the result needs area_valid before it is used as an index.
int32_t area_of_trailer(int32_t t) {
    int64_t a = -static_cast<int64_t>(kTagBase) - t;
    return a < INT32_MIN || a > INT32_MAX ? -1 : static_cast<int32_t>(a);
}

// Caller's size of an allocated block, without any report; -1 when free.
int32_t quiet_length(uintptr_t p) {
    int32_t h = header(p);
    if (h >= 0)
        return -1;
    uint32_t s = 0u - static_cast<uint32_t>(h);
    int32_t t = word(p + chunk_size(s) - 8);
    // The stored size of a transient block includes 8 bytes of chain links, so s = 28 means the
    // caller asked for 20.
    return static_cast<int32_t>(t == kTransientTag ? s - 8 : s);
}

// Taking hidden off the limit, rather than adding it to n, avoids an overflow; callers form n +
// hidden only after this check.
bool size_ok(int n, int32_t hidden) {
    if (n < 0 || n > kMaxStored - hidden) {
        report(902, nullptr, n);
        return false;
    }
    return true;
}

// Clamps a product that does not fit, so that a 902 report still gets a number: 65536 * 65536
// gives INT32_MAX with overflow set.
int32_t saturated_product(int count, int size, bool *overflow) {
    int64_t p = static_cast<int64_t>(count) * size;
    *overflow = p > INT32_MAX || p < INT32_MIN;
    if (p > INT32_MAX)
        return INT32_MAX;
    if (p < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(p);
}

} // namespace

int check_started() {
    if (!g.started) {
        report_startup(915);
        return 915;
    }
    if (g.start_failed) {
        report_startup(916);
        return 916;
    }
    return 0;
}

// Takes a chunk for the stored size s, hidden bytes included, trying the exact small bin, larger
// small bins, the large bin and then growth of the area. The caller has checked the size; null
// comes back only after report 903.
void *alloc_in(SM_area_record *a, int32_t s) {
    uint32_t cs = chunk_size(static_cast<uint32_t>(s));
    uint32_t P = cs - 8;
    uint32_t b = P / 8;
    SM_bin *bins = a->bins;
    uintptr_t c = 0;
    uint32_t f = 0;
    if (b <= 32) {
        if (!bin_empty(&bins[b])) {
            c = first_of(&bins[b]);
            list_unlink(c);
            mark_allocated(a, c, s, cs);
            return reinterpret_cast<void *>(c);
        }
        // Bin b + 1 would leave a remainder below a minimum chunk.
        b = b + 2 > static_cast<uint32_t>(kLargeBin) ? kLargeBin : b + 2;
        // For P = 40 the search starts at bin 7, whose 56 bytes split into the wanted chunk of 48
        // and a free payload of 8.
        while (b < static_cast<uint32_t>(kLargeBin) && bin_empty(&bins[b]))
            ++b;
        if (b < static_cast<uint32_t>(kLargeBin)) {
            c = first_of(&bins[b]);
            f = b * 8;
        }
    }
    if (c == 0) {
        SM_bin *large = &bins[kLargeBin];
        c = large_exact(large, P);
        if (c == 0)
            c = large_first_fit(large, P);
        if (c == 0) {
            // Success of the growth is judged by searching again: if still nothing fits, c stays 0
            // and 903 is reported.
            grow_area(a, P);
            c = large_first_fit(large, P);
        }
        if (c == 0) {
            report(903, nullptr, s);
            return nullptr;
        }
        f = static_cast<uint32_t>(header(c));
    }
    list_unlink(c);
    // f exceeds P by at least 16 here, so the remainder is a whole chunk: f = 104 and P = 40 give
    // r = c + 48 and rp = 56.
    if (f != P) {
        uintptr_t r = c + cs;
        uint32_t rp = f - cs;
        write_free(r, rp);
        insert_free(a, r, rp);
    }
    mark_allocated(a, c, s, cs);
    return reinterpret_cast<void *>(c);
}

// Joins the neighbours of p; 0 marks either end of the chain, and the block without a newer one is
// g.newest. The links in p itself stay stale, so p must then be inserted again or released.
void chain_unlink(uintptr_t p) {
    uintptr_t n = uword(newer_slot(p));
    uintptr_t o = uword(older_slot(p));
    if (n != 0)
        uword(older_slot(n)) = static_cast<uint32_t>(o);
    else
        g.newest = o;
    if (o != 0)
        uword(newer_slot(o)) = static_cast<uint32_t>(n);
}

// Puts p directly on the newer side of q; q must be in the chain and p must not.
void chain_insert_newer(uintptr_t p, uintptr_t q) {
    uintptr_t n = uword(newer_slot(q));
    uword(newer_slot(p)) = static_cast<uint32_t>(n);
    uword(older_slot(p)) = static_cast<uint32_t>(q);
    uword(newer_slot(q)) = static_cast<uint32_t>(p);
    if (n != 0)
        uword(older_slot(n)) = static_cast<uint32_t>(p);
    else
        g.newest = p;
}

// Puts p directly on the older side of q. g.newest needs no change, since q stays newer than p.
void chain_insert_older(uintptr_t p, uintptr_t q) {
    uintptr_t o = uword(older_slot(q));
    uword(older_slot(p)) = static_cast<uint32_t>(o);
    uword(newer_slot(p)) = static_cast<uint32_t>(q);
    uword(older_slot(q)) = static_cast<uint32_t>(p);
    if (o != 0)
        uword(newer_slot(o)) = static_cast<uint32_t>(p);
}

// Makes the new block the newest of the chain. n must have passed size_ok with the same hidden
// amount, or the sum below could overflow.
void *alloc_transient(int32_t n) {
    SM_area_record *a = &g.areas[SM_TRANSIENT_AREA];
    void *v = alloc_in(a, n + a->hidden);
    if (v == nullptr)
        return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(v);
    uword(newer_slot(p)) = 0;
    uword(older_slot(p)) = static_cast<uint32_t>(g.newest);
    if (g.newest != 0)
        uword(newer_slot(g.newest)) = static_cast<uint32_t>(p);
    g.newest = p;
    return v;
}

// Checks header, tag and area first, and a refused block is reported and left unchanged. The block
// is then merged with its free neighbours, and either its region goes back to the pool or the
// merged chunk goes to the bins.
void free_in(int area, void *ptr) {
    if (ptr == nullptr)
        return;
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    int32_t h = header(p);
    if (h > 0) {
        report(904, ptr, 0);
        return;
    }
    uint32_t s = 0u - static_cast<uint32_t>(h);
    uint32_t cs = chunk_size(s);
    int32_t t = word(p + cs - 8);
    int32_t ai = area_of_trailer(t);
    if (!area_valid(ai)) {
        report(906, ptr, t);
        return;
    }
    SM_area_record *a = &g.areas[ai];
    // The general release works only on areas that permit it; a release naming an area needs the
    // block's tag to match.
    if (area == SM_ALL_AREAS) {
        if (!a->general_free) {
            report(925, ptr, ai);
            return;
        }
    } else if (ai != area) {
        report(926, ptr, ai);
        return;
    }
    // The links lie inside the block, so they must be used before its space becomes a free chunk.
    if (a->transient)
        chain_unlink(p);
    ++a->frees;
    a->in_use -= static_cast<int32_t>(s) - a->hidden;
    a->with_overhead -= static_cast<int32_t>(cs);

    // Coalesce with free neighbours; fences and allocated chunks are
    // negative and never merge.
    uintptr_t q = p;
    uint32_t total = cs;
    int32_t before = word(p - 8);
    uintptr_t next = p + cs;
    int32_t after = header(next);
    // For a free chunk in front, its trailer gives its payload: with before = 40 the merged chunk
    // starts 48 bytes earlier. A neighbour must leave its bin before its size changes.
    if (before > 0) {
        q = p - (static_cast<uint32_t>(before) + 8);
        list_unlink(q);
        total += static_cast<uint32_t>(before) + 8;
    }
    if (after > 0) {
        list_unlink(next);
        total += static_cast<uint32_t>(after) + 8;
    }
    // Free neighbours are already off their lists, so no bin points into a region handed back
    // here. A transient pool keeps its last block; that one, or a region whose release fails, is
    // counted as retained and goes to the bins below.
    if (spans_region(q, total)) {
        if (!BSM_is_pool_backable(a->pool)) {
            bool keep = false;
            if (a->transient) {
                BSM_pool_statistics ps;
                memset(&ps, 0, sizeof ps);
                BSM_ask_pool_statistics(a->pool, &ps);
                keep = ps.n_blocks == 1;
            }
            if (!keep && BSM_free(reinterpret_cast<void *>(q - 8)) == 0)
                return;
        }
        ++a->retained;
    }
    uint32_t payload = total - 8;
    // The words of an absorbed boundary are overwritten, so that a second
    // release of either old pointer finds a free header (904) instead of a
    // stale allocated one.
    if (q != p) {
        word(p - 8) = static_cast<int32_t>(payload);
        word(p - 4) = static_cast<int32_t>(payload);
    }
    if (after > 0) {
        word(next - 8) = static_cast<int32_t>(payload);
        word(next - 4) = static_cast<int32_t>(payload);
    }
    write_free(q, payload);
    insert_free(a, q, payload);
}

// Tries to give the block the stored size s without moving it. Returns 1 when done, 0 when the
// block must move, with nothing changed, and 2 after a report. The caller has already added any
// hidden bytes to s.
int resize_in_place(SM_area_record *a, uintptr_t p, int32_t s) {
    if (s < 0) {
        report(902, nullptr, s);
        return 2;
    }
    int32_t h = header(p);
    if (h >= 0) {
        report(908, reinterpret_cast<void *>(p), 0);
        return 2;
    }
    uint32_t old_s = 0u - static_cast<uint32_t>(h);
    uint32_t oc = chunk_size(old_s);
    int32_t tag = tag_of(a->index);
    // The block must belong to a: a persistent block passed to SM_realloc, for example, is stopped
    // here with 922.
    if (word(p + oc - 8) != tag) {
        report(922, reinterpret_cast<void *>(p), a->index);
        return 2;
    }
    uint32_t nc = chunk_size(static_cast<uint32_t>(s));
    // Sizes that round to the same chunk leave tag and links in place; only the header and the
    // bytes in use change.
    if (nc == oc) {
        word(p - 4) = -s;
        word(p + oc - 8) = tag;
        a->in_use += s - static_cast<int32_t>(old_s);
        return 1;
    }
    uint32_t newer = 0, older = 0;
    // The chain links sit just before the tag at the chunk's end and must move with it, so they
    // are saved before a new tail can overwrite them.
    if (a->transient) {
        newer = uword(p + oc - 16);
        older = uword(p + oc - 12);
    }
    uintptr_t next = p + oc;
    int32_t after = header(next);
    if (after <= 0) {
        // With no free chunk after it the block can only shrink, and by at least 16 bytes. Going
        // from oc = 64 to nc = 40 frees a payload of 16; going from 48 to 40 returns 0 and the
        // caller moves the block.
        if (nc + 16 > oc)
            return 0;
        uintptr_t tail = p + nc;
        uint32_t tp = oc - nc - 8;
        write_free(tail, tp);
        insert_free(a, tail, tp);
    } else {
        uint32_t total = oc + static_cast<uint32_t>(after) + 8;
        // With oc = 48 and after = 40 the two make 96: nc = 96 takes all, nc = 80 leaves a free
        // payload of 8, and nc = 88 returns 0. Shrinking also comes here, so that the freed end
        // joins the free chunk behind it.
        if (total == nc) {
            list_unlink(next);
        } else if (nc + 16 <= total) {
            list_unlink(next);
            uintptr_t tail = p + nc;
            uint32_t tp = total - nc - 8;
            write_free(tail, tp);
            insert_free(a, tail, tp);
        } else {
            return 0;
        }
    }
    word(p - 4) = -s;
    word(p + nc - 8) = tag;
    // Neighbours in the chain refer to p by its address, which has not changed, so restoring its
    // own two links is enough.
    if (a->transient) {
        uword(p + nc - 16) = newer;
        uword(p + nc - 12) = older;
    }
    a->in_use += s - static_cast<int32_t>(old_s);
    a->with_overhead += static_cast<int32_t>(nc) - static_cast<int32_t>(oc);
    return 1;
}

} // namespace sm

using namespace sm;

extern "C" {

// A size of 0 gives null without a report, even before the start check.
void *SM_alloc(int n) {
    if (n == 0 || check_started() != 0)
        return nullptr;
    if (!size_ok(n, g.areas[SM_TRANSIENT_AREA].hidden))
        return nullptr;
    return alloc_transient(n);
}

void *SM_alloc_persistent(int n) {
    if (n == 0 || check_started() != 0)
        return nullptr;
    if (!size_ok(n, 0))
        return nullptr;
    return alloc_in(&g.areas[SM_PERSISTENT_AREA], n);
}

// The area is checked before the size, so a wrong one is reported even for n = 0. Transient blocks
// are refused because they need chain links, which alloc_in does not set.
void *SM_alloc_in_area(int area, int n) {
    if (check_started() != 0)
        return nullptr;
    if (!area_valid(area)) {
        report(920, nullptr, area);
        return nullptr;
    }
    if (area == SM_TRANSIENT_AREA) {
        report(921, nullptr, 0);
        return nullptr;
    }
    if (n == 0 || !size_ok(n, 0))
        return nullptr;
    return alloc_in(&g.areas[area], n);
}

// Searches only the large bin for a chunk that can hold n bytes at a multiple of alignment, which
// must be a power of two. Space left before and after the block returns to the bins.
void *SM_memalign(int area, int alignment, int n) {
    if (check_started() != 0 || !check_user_area(area))
        return nullptr;
    if (n == 0 || !size_ok(n, 0))
        return nullptr;
    if (alignment < 1 || (alignment & (alignment - 1)) != 0) {
        report(902, nullptr, alignment);
        return nullptr;
    }
    SM_area_record *a = &g.areas[area];
    SM_bin *large = &a->bins[kLargeBin];
    uintptr_t head = bin_node(large);
    uint32_t cs = chunk_size(static_cast<uint32_t>(n));
    uint32_t P = cs - 8;
    uint32_t align = static_cast<uint32_t>(alignment);
    uint32_t mask = align - 1;
    uintptr_t c = 0;
    uint64_t lead = 0;
    for (int attempt = 0; attempt < 2 && c == 0; ++attempt) {
        if (attempt == 1) {
            // The second attempt grows the area with room for a lead; an alignment of 4 is raised
            // to 16, so the request is 32 + P.
            uint64_t a2 = align;
            while (a2 < 16)
                a2 *= 2;
            grow_area(a, 2 * a2 + P);
        }
        for (uintptr_t q = first_of(large); q != head; q = next_of(q)) {
            uint64_t f = static_cast<uint32_t>(header(q));
            uint64_t l = 0;
            // The space in front becomes a free chunk of its own, so it must be 0 or at least 16
            // bytes. With align = 32 and q & mask = 24 the lead is first 8, then 40, and q + 40 is
            // aligned.
            if ((q & mask) != 0) {
                l = align - (q & mask);
                while (l < 16)
                    l += align;
            }
            if (f == l + P || f >= l + P + 16) {
                c = q;
                lead = l;
                break;
            }
        }
    }
    if (c == 0) {
        report(903, nullptr, n);
        return nullptr;
    }
    list_unlink(c);
    uint32_t f = static_cast<uint32_t>(header(c));
    // A lead of 40 becomes a free chunk with a payload of 32; f and c are then moved on to
    // describe the rest.
    if (lead > 0) {
        uint32_t lp = static_cast<uint32_t>(lead) - 8;
        write_free(c, lp);
        push_by_size(a, c, lp);
        f -= static_cast<uint32_t>(lead);
        c += static_cast<uint32_t>(lead);
    }
    if (f != P) {
        uintptr_t tail = c + cs;
        uint32_t tp = f - cs;
        write_free(tail, tp);
        push_by_size(a, tail, tp);
    }
    mark_allocated(a, c, n, cs);
    return reinterpret_cast<void *>(c);
}

void SM_free_in_area(int area, void *p) {
    free_in(area, p);
}

void SM_free(void *p) {
    free_in(SM_ALL_AREAS, p);
}

// Null for a nonzero n leaves p allocated with its contents, so the caller still owns it; n = 0
// releases p.
void *SM_realloc(void *p, int n) {
    if (p == nullptr)
        return SM_alloc(n);
    if (n == 0) {
        SM_free(p);
        return nullptr;
    }
    SM_area_record *a = &g.areas[SM_TRANSIENT_AREA];
    if (!size_ok(n, a->hidden))
        return nullptr;
    uintptr_t old = reinterpret_cast<uintptr_t>(p);
    int r = resize_in_place(a, old, n + a->hidden);
    if (r == 1)
        return p;
    if (r == 2)
        return nullptr;
    int32_t old_n = quiet_length(old);
    void *q = SM_alloc(n);
    if (q == nullptr)
        return nullptr;
    // The moved block keeps the old one's place in the transient chain.
    uintptr_t nq = reinterpret_cast<uintptr_t>(q);
    // The allocation made q the newest. In a chain C, B, A from newest to oldest, moving B gives
    // C, q, B, A here, and SM_free then takes B out.
    chain_unlink(nq);
    chain_insert_newer(nq, old);
    memcpy(q, p, static_cast<size_t>(old_n < n ? old_n : n));
    SM_free(p);
    return q;
}

void *SM_realloc_persistent(void *p, int n) {
    if (p == nullptr)
        return SM_alloc_persistent(n);
    if (n == 0) {
        SM_free(p);
        return nullptr;
    }
    if (!size_ok(n, 0))
        return nullptr;
    uintptr_t old = reinterpret_cast<uintptr_t>(p);
    int r = resize_in_place(&g.areas[SM_PERSISTENT_AREA], old, n);
    if (r == 1)
        return p;
    if (r == 2)
        return nullptr;
    int32_t old_n = quiet_length(old);
    void *q = SM_alloc_persistent(n);
    if (q == nullptr)
        return nullptr;
    // Copies the shorter of the two sizes: the old block may be smaller than n, and a shrinking
    // block can also end up moved.
    memcpy(q, p, static_cast<size_t>(old_n < n ? old_n : n));
    SM_free(p);
    return q;
}

void *SM_realloc_in_area(int area, void *p, int n) {
    if (p == nullptr)
        return SM_alloc_in_area(area, n);
    if (n == 0) {
        SM_free_in_area(area, p);
        return nullptr;
    }
    if (!check_user_area(area) || !size_ok(n, 0))
        return nullptr;
    uintptr_t old = reinterpret_cast<uintptr_t>(p);
    int r = resize_in_place(&g.areas[area], old, n);
    if (r == 1)
        return p;
    if (r == 2)
        return nullptr;
    int32_t old_n = quiet_length(old);
    void *q = SM_alloc_in_area(area, n);
    if (q == nullptr)
        return nullptr;
    memcpy(q, p, static_cast<size_t>(old_n < n ? old_n : n));
    // Releasing through the named area also works where general_free is not set.
    SM_free_in_area(area, p);
    return q;
}

// Gives the size the caller asked for, not the rounded chunk size. Null gives 0; a free block
// gives -1 after 908.
int SM_length(void *p) {
    if (p == nullptr)
        return 0;
    int32_t n = quiet_length(reinterpret_cast<uintptr_t>(p));
    if (n < 0)
        report(908, p, 0);
    return n;
}

// Area of an allocated block, -1 after 908 or 906.
static int owning_area(void *p) {
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    int32_t h = header(u);
    if (h >= 0) {
        report(908, p, 0);
        return -1;
    }
    int32_t t = word(u + chunk_size(0u - static_cast<uint32_t>(h)) - 8);
    int32_t a = area_of_trailer(t);
    if (!area_valid(a)) {
        report(906, p, t);
        return -1;
    }
    return a;
}

// Returns 2 for a transient block, 1 for one of another area, 3 for null and 0 when owning_area
// has reported the block.
int SM_ask_type(void *p) {
    if (p == nullptr)
        return 3;
    int a = owning_area(p);
    if (a < 0)
        return 0;
    return a == SM_TRANSIENT_AREA ? 2 : 1;
}

int SM_ask_area(void *p) {
    if (p == nullptr)
        return -2;
    return owning_area(p);
}

// Decides by the pool that holds the address, without reading the block's header or tag.
bool SM_is_transient(const void *p) {
    if (!g.started || g.start_failed)
        return false;
    int index = -1;
    const void *at = reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(p) - 8);
    return BSM_pool_locate(at, &index) == g.areas[SM_TRANSIENT_AREA].pool;
}

bool SM_ask_check_on_free(void) {
    return g.check_on_free;
}

void SM_set_check_on_free(void) {
    g.check_on_free = false;
}

// ---- Convenience forms ----

void *SM_calloc(int count, int size) {
    bool overflow = false;
    int32_t n = saturated_product(count, size, &overflow);
    if (overflow) {
        report(902, nullptr, n);
        return nullptr;
    }
    // A product of 0 comes back as null, and a negative one is refused by the size check in
    // SM_alloc.
    void *p = SM_alloc(n);
    if (p != nullptr)
        memset(p, 0, static_cast<size_t>(n));
    return p;
}

void *SM_calloc_persistent(int count, int size) {
    bool overflow = false;
    int32_t n = saturated_product(count, size, &overflow);
    if (overflow) {
        report(902, nullptr, n);
        return nullptr;
    }
    void *p = SM_alloc_persistent(n);
    if (p != nullptr)
        memset(p, 0, static_cast<size_t>(n));
    return p;
}

static void *crealloc_with(void *(*resize)(void *, int), void *p, int count, int size) {
    // The old length must be read before the resize, which may release p. For null it is 0, so a
    // new block is cleared in full.
    int32_t old = SM_length(p);
    bool overflow = false;
    int32_t n = saturated_product(count, size, &overflow);
    if (overflow) {
        report(902, nullptr, n);
        return nullptr;
    }
    void *q = resize(p, n);
    // Growing from 10 to 16 bytes clears the 6 bytes from offset 10; the old contents stay.
    if (q != nullptr && old >= 0 && old < n)
        memset(static_cast<char *>(q) + old, 0, static_cast<size_t>(n - old));
    return q;
}

void *SM_crealloc(void *p, int count, int size) {
    return crealloc_with(SM_realloc, p, count, size);
}

void *SM_crealloc_persistent(void *p, int count, int size) {
    return crealloc_with(SM_realloc_persistent, p, count, size);
}

// Allocation size for a copy of len characters and a NUL; 902 when it does
// not fit a size.
static bool copy_size(size_t len, int *n) {
    // The limit leaves room for the NUL: a length of INT32_MAX - 1 gives n = INT32_MAX, which
    // size_ok then judges.
    if (len >= static_cast<size_t>(INT32_MAX)) {
        report(902, nullptr, INT32_MAX);
        return false;
    }
    *n = static_cast<int>(len) + 1;
    return true;
}

static char *copy_into(char *p, const char *s, size_t len) {
    if (p != nullptr)
        memcpy(p, s, len + 1);
    return p;
}

char *SM_string_copy(const char *s) {
    size_t len = strlen(s);
    int n = 0;
    if (!copy_size(len, &n))
        return nullptr;
    return copy_into(static_cast<char *>(SM_alloc(n)), s, len);
}

char *SM_string_copy_persistent(const char *s) {
    size_t len = strlen(s);
    int n = 0;
    if (!copy_size(len, &n))
        return nullptr;
    return copy_into(static_cast<char *>(SM_alloc_persistent(n)), s, len);
}

char *SM_string_copy_in_area(int area, const char *s) {
    size_t len = strlen(s);
    int n = 0;
    if (!copy_size(len, &n))
        return nullptr;
    return copy_into(static_cast<char *>(SM_alloc_in_area(area, n)), s, len);
}

// Takes n + 1 bytes whatever the length of s; a negative n gives an empty string.
static char *ncopy_with(void *(*alloc)(int), const char *s, int n) {
    if (n < 0)
        n = 0;
    int size = 0;
    if (!copy_size(static_cast<size_t>(n), &size))
        return nullptr;
    char *p = static_cast<char *>(alloc(size));
    if (p == nullptr)
        return nullptr;
    // s needs no NUL within its first n characters. A shorter one is padded: "ab" with n = 5 fills
    // the 6 bytes with two letters and four NULs.
    strncpy(p, s, static_cast<size_t>(n));
    p[n] = '\0';
    return p;
}

char *SM_string_ncopy(const char *s, int n) {
    return ncopy_with(SM_alloc, s, n);
}

char *SM_string_ncopy_persistent(const char *s, int n) {
    return ncopy_with(SM_alloc_persistent, s, n);
}

// Appends the first k characters of s to the string p. The text may lie in
// p's own block: inside p's string it is found again at the same offset
// after a move; elsewhere in the block it is copied aside first, since the
// resize may move or cut that part of the block.
static char *append_text(char *p, const char *s, size_t k) {
    size_t len = strlen(p);
    int n = 0;
    if (len + k < len || !copy_size(len + k, &n))
        return nullptr;
    uintptr_t up = reinterpret_cast<uintptr_t>(p);
    uintptr_t us = reinterpret_cast<uintptr_t>(s);
    int32_t block = quiet_length(up);
    bool inside = block > 0 && us >= up && us < up + static_cast<uint32_t>(block);
    size_t offset = inside ? us - up : 0;
    char *aside = nullptr;
    // Text at an offset up to len survives the resize, because n covers the whole string and its
    // NUL. The copy aside is persistent and so stays out of the transient chain.
    if (inside && offset > len && k > 0) {
        aside = static_cast<char *>(SM_alloc_persistent(static_cast<int>(k)));
        if (aside == nullptr)
            return nullptr;
        memcpy(aside, s, k);
        s = aside;
        inside = false;
    }
    // p must be transient or persistent; a block of another area is refused with 922.
    char *q =
        static_cast<char *>(SM_ask_type(p) == 1 ? SM_realloc_persistent(p, n) : SM_realloc(p, n));
    if (q != nullptr) {
        // With p = "abcd" and s = p + 1 the offset is 1, so the text is read from q + 1 and the
        // result is "abcdbcd".
        if (inside)
            s = q + offset;
        memmove(q + len, s, k);
        q[len + k] = '\0';
    }
    // Also runs after a failed resize; a null aside is ignored.
    SM_free(aside);
    return q;
}

char *SM_string_append(char *p, const char *s) {
    return append_text(p, s, strlen(s));
}

// Reads at most n characters of s, which then needs no NUL among them. With n of 0 or less nothing
// is appended, but the block is still resized to the string and its NUL.
char *SM_string_nappend(char *p, const char *s, int n) {
    size_t k = 0;
    while (static_cast<int>(k) < n && s[k] != '\0')
        ++k;
    return append_text(p, s, k);
}

} // extern "C"
