// Marks on the transient chain and the moving of blocks between mark scopes.
#include "sm_private.h"

namespace sm {

namespace {

// Keeps marks as blocks on the transient chain itself, so that freeing to a mark means releasing
// from g.newest back to and including the mark's own block. With D, mark 2, C, mark 1, B from
// newest to oldest, SM_free_to_mark(1) releases D to mark 1 and leaves B. g.marks links the same
// records for lookup by id, and the attach calls move a block along the chain to change its scope.
SM_mark_record *find_mark(int id, int *passed) {
    int count = 0;
    for (SM_mark_record *m = g.marks; m != nullptr; m = m->older) {
        ++count;
        if (m->id == id) {
            if (passed != nullptr)
                *passed = count;
            return m;
        }
    }
    return nullptr;
}

// 0 when p may be moved in the chain, else the code reported.
int check_movable(void *p) {
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    if (header(u) >= 0) {
        report(908, p, 0);
        return 908;
    }
    if (word(u + chunk_size_of_header(header(u)) - 8) != kTransientTag) {
        report(910, p, 0);
        return 910;
    }
    return 0;
}

// Releases the newest transient block until stop has gone (stop 0: until the
// chain is empty); a release that makes no progress reports 914.
void release_newest(uintptr_t stop, int line) {
    for (;;) {
        uintptr_t b = g.newest;
        if (b == 0) {
            if (stop != 0)
                report(914, nullptr, line);
            return;
        }
        SM_free(reinterpret_cast<void *>(b));
        // If SM_free left the block in place, going on would loop for ever.
        if (g.newest == b) {
            report(914, nullptr, line);
            return;
        }
        if (b == stop)
            return;
    }
}

} // namespace

} // namespace sm

using namespace sm;

extern "C" {

int SM_set_mark(void) {
    SM_area_record *a = &g.areas[SM_TRANSIENT_AREA];
    // Saved before SM_alloc, which may raise the peak.
    uint32_t peak = a->max_in_use;
    void *v = SM_alloc(kMarkSize);
    if (v == nullptr)
        return -1;
    // A mark counts neither as use nor towards the peak.
    a->in_use -= kMarkSize;
    a->max_in_use = peak;
    SM_mark_record *m = static_cast<SM_mark_record *>(v);
    m->id = ++g.last_mark;
    m->older = g.marks;
    m->newer = nullptr;
    g.marks = m;
    return m->id;
}

void SM_free_to_mark(int id) {
    int passed = 0;
    SM_mark_record *m = find_mark(id, &passed);
    if (m == nullptr) {
        report(905, nullptr, id);
        return;
    }
    // The mark list is cut before the release because the records lie inside the blocks about to
    // go.
    g.marks = m->older;
    if (g.marks != nullptr)
        g.marks->newer = nullptr;
    // Puts back what SM_set_mark took off in_use, once for each mark being released.
    g.areas[SM_TRANSIENT_AREA].in_use += kMarkSize * passed;
    release_newest(reinterpret_cast<uintptr_t>(m), 3901);
}

void SM_free_all_transient(void) {
    // Counted first, since the release destroys the records.
    int count = 0;
    for (SM_mark_record *m = g.marks; m != nullptr; m = m->older)
        ++count;
    release_newest(0, 3938);
    g.areas[SM_TRANSIENT_AREA].in_use += kMarkSize * count;
    g.marks = nullptr;
}

void SM_attach_to_same_mark(void *p, void *q) {
    if (p == nullptr || p == q)
        return;
    if (check_movable(p) != 0)
        return;
    uintptr_t uq = reinterpret_cast<uintptr_t>(q);
    if (uq == 0 || word(uq + chunk_size_of_header(header(uq)) - 8) != kTransientTag) {
        report(910, q, 0);
        return;
    }
    uintptr_t up = reinterpret_cast<uintptr_t>(p);
    chain_unlink(up);
    // Being next to q on the newer side, p has no mark between them and shares its scope.
    chain_insert_newer(up, uq);
}

void SM_attach_to_previous_mark(void *p, int id) {
    if (p == nullptr)
        return;
    SM_mark_record *m = find_mark(id, nullptr);
    if (m == nullptr) {
        report(905, nullptr, id);
        return;
    }
    if (check_movable(p) != 0 || p == m)
        return;
    uintptr_t up = reinterpret_cast<uintptr_t>(p);
    chain_unlink(up);
    // On the older side of the mark, p survives SM_free_to_mark(id).
    chain_insert_older(up, reinterpret_cast<uintptr_t>(m));
}

void SM_attach_to_mark(void *p, int id) {
    // A bad id is reported even when p is null, unlike in SM_attach_to_previous_mark.
    SM_mark_record *m = find_mark(id, nullptr);
    if (m == nullptr) {
        report(905, nullptr, id);
        return;
    }
    SM_attach_to_same_mark(p, m);
}

} // extern "C"
