// The steps of the walk over simulated stacks: code bytes laid out in this
// program's data (three routines A, B and S described by FPO records the
// test gives the program's module record, and call sites, thunks and jumps
// around them), and stack words in memory that belongs to no module.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "trace.h"

namespace {

alignas(16) uint8_t code[0x200];

enum : uint32_t {
    R_A = 0x10, // FPO: 2 locals, 1 parameter, prolog 5, 1 register
    RA_inA = 0x25,
    R_B = 0x50, // FPO: 1 local, 2 parameters, prolog 4, 2 registers, frame register
    RA_inB = 0x65,
    R_S = 0x90, // FPO: no locals, prolog 3, 1 register, frame register, handler
    RA_inS = 0x9D,
    RA_callA = 0x105,
    RA_callA3 = 0x115,
    RA_callA7 = 0x125,
    RA_other = 0x135,
    RA_thunk = 0x145,
    RA_chain = 0x155,
    RA_loop = 0x165,
    RA_ind = 0x172,
    RA_callB = 0x1B5,
    RA_callS = 0x1C5,
    RA_indm = 0x1A6,
};

uint32_t addr(uint32_t off) {
    return (uint32_t)(uintptr_t)code + off;
}

void put_call(uint32_t at, uint32_t op, uint32_t dest) {
    code[at] = (uint8_t)op;
    uint32_t d = addr(dest) - addr(at + 5);
    memcpy(code + at + 1, &d, 4);
}

void lay_out_code() {
    memset(code, 0x90, sizeof code);
    put_call(0x20, 0xE8, R_A);  // inside A
    put_call(0x60, 0xE8, R_A);  // inside B, calls A
    put_call(0x98, 0xE8, R_A);  // inside S, calls A
    put_call(0x100, 0xE8, R_A); // callers
    put_call(0x110, 0xE8, R_A + 3);
    put_call(0x120, 0xE8, R_A + 7);
    put_call(0x130, 0xE8, 0x1F0); // a call elsewhere
    put_call(0x140, 0xE8, 0x180); // through the thunk
    put_call(0x150, 0xE8, 0x188); // through two jumps
    put_call(0x160, 0xE8, 0x198); // into an endless jump
    code[0x170] = 0xFF;           // call eax
    code[0x170 + 1] = 0xD0;
    code[0x180] = 0xFF; // thunk: jmp [0x1E0]
    code[0x181] = 0x25;
    uint32_t slot = addr(0x1E0), target = addr(R_A);
    memcpy(code + 0x182, &slot, 4);
    memcpy(code + 0x1E0, &target, 4);
    put_call(0x188, 0xE9, 0x190);
    put_call(0x190, 0xE9, R_A);
    put_call(0x198, 0xE9, 0x198);
    code[0x1A0] = 0xFF; // call [0x1E8]
    code[0x1A1] = 0x15;
    uint32_t mem = addr(0x1E8);
    memcpy(code + 0x1A2, &mem, 4);
    put_call(0x1B0, 0xE8, R_B);
    put_call(0x1C0, 0xE8, R_S);
}

class Simulated : public ::testing::Test {
protected:
    TRACE_module_record *rec = nullptr;
    uint32_t saved_position = 0, saved_size = 0;
    uint32_t *st = nullptr; // two pages: the first readable, the second not
    TRACE_fpo_record a{}, b{}, s{};

    void SetUp() override {
        lay_out_code();
        TRACE__init_module_list();
        rec = GetModuleForPC(addr(0));
        ASSERT_NE(rec, nullptr);
        uint32_t rva = addr(0) - rec->base;
        a = {rva + R_A, 0x30, 2, 1, (uint16_t)(5 | 1 << 8)};
        b = {rva + R_B, 0x30, 1, 2, (uint16_t)(4 | 2 << 8 | 1 << 12)};
        s = {rva + R_S, 0x20, 0, 0, (uint16_t)(3 | 1 << 8 | 1 << 11 | 1 << 12)};
        saved_position = rec->fpo_position;
        saved_size = rec->fpo_size;
        rec->fpo_data = (TRACE_fpo_record *)malloc(3 * sizeof(TRACE_fpo_record));
        rec->fpo_data[0] = a;
        rec->fpo_data[1] = b;
        rec->fpo_data[2] = s;
        rec->fpo_size = 3 * sizeof(TRACE_fpo_record);
        rec->fpo_position = 1;
        st = (uint32_t *)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(st, nullptr);
        DWORD old;
        VirtualProtect((char *)st + 4096, 4096, PAGE_NOACCESS, &old);
        ASSERT_EQ(GetModuleForPC((uint32_t)(uintptr_t)st), nullptr);
    }
    void TearDown() override {
        TRACE__release_debug_info();
        rec->fpo_position = saved_position;
        rec->fpo_size = saved_size;
        VirtualFree(st, 0, MEM_RELEASE);
    }
    uint32_t at(int i) { return (uint32_t)(uintptr_t)&st[i]; }
    const TRACE_fpo_record *record(const TRACE_fpo_record &r) {
        for (int i = 0; i < 3; i++)
            if (rec->fpo_data[i].start == r.start)
                return &rec->fpo_data[i];
        return nullptr;
    }
};

TEST_F(Simulated, ReturnAddressSearch) {
    const uint32_t SMALL = 0x500, OUTSIDE = 0x10;
    struct Row {
        const char *what;
        std::vector<uint32_t> words; // code offsets, or SMALL / OUTSIDE / 0
        int expect;                  // slot index, -1 for none
    } rows[] = {
        {"direct call of the target", {SMALL, 0, RA_callA}, 2},
        {"call into the target's first 7 bytes", {RA_callA3, RA_callA}, 0},
        {"call 7 bytes into the target is no hit", {RA_callA7, RA_callA}, 1},
        {"a call elsewhere is only a candidate", {RA_other, RA_callA}, 1},
        {"the candidate when nothing better follows", {RA_other, SMALL}, 0},
        {"through an import thunk", {RA_other, RA_thunk}, 1},
        {"through two jumps", {RA_other, RA_chain}, 1},
        {"indirect call", {RA_ind, RA_callA}, 0},
        {"indirect call through memory", {RA_indm}, 0},
        {"indirect call after a candidate", {RA_other, RA_ind, RA_callA}, 2},
        {"indirect call after a candidate, nothing else", {RA_other, RA_ind}, 0},
        // An endless jump spends the whole hop budget: the thunk after it is
        // not followed any more.
        {"hop budget is shared by the whole search", {RA_loop, RA_thunk}, 0},
        {"no return address", {SMALL, OUTSIDE, 0, 0x7FFF0000}, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        memset(st, 0, 4096);
        for (size_t i = 0; i < r.words.size(); i++) {
            uint32_t w = r.words[i];
            st[i] = w == SMALL || w == OUTSIDE || w == 0 || w >= 0x10000 ? w : addr(w);
        }
        st[r.words.size()] = (uint32_t)(uintptr_t)st; // a stack address
        uint32_t got = TRACE__find_return_address(at(0), addr(R_A));
        EXPECT_EQ(got, r.expect < 0 ? 0u : at(r.expect));
    }
    // 64 words that are not all readable: no result, though the first one
    // would do.
    st[1024 - 10] = addr(RA_callA);
    EXPECT_EQ(TRACE__find_return_address(at(1024 - 10), addr(R_A)), 0u);
}

TEST_F(Simulated, StepsThroughFpoFramesBackToTheFrameChain) {
    // cb (frame pointer) <- A (FPO) <- B (FPO, frame register) <- C (frame
    // pointer, no record) <- C's caller.
    memset(st, 0, 4096);
    st[2] = 0x0BADF00D; // cb's saved frame pointer: B's own use of it
    st[3] = addr(RA_inA);
    st[4] = 1, st[5] = 2, st[6] = 3; // A's register and locals
    st[7] = addr(RA_inB);            // A's return slot
    st[8] = 0x1234;                  // A's parameter
    st[9] = at(20);                  // B's saved frame pointer: C's frame
    st[10] = 5, st[11] = 6;
    st[12] = addr(RA_callB); // B's return slot
    st[20] = at(30);
    st[21] = addr(RA_other);
    TRACE_frame_cursor c;
    memset(&c, 0, sizeof c);
    c.started = 1;
    c.frame = at(2);
    c.return_address = addr(RA_inA);
    struct Expect {
        int result;
        uint32_t pc, frame, saved, ret;
        const TRACE_fpo_record *fpo;
    } steps[] = {
        {1, addr(RA_inA), at(6), 0x0BADF00D, addr(RA_inB), record(a)},
        {1, addr(RA_inB), at(11), at(20), addr(RA_callB), record(b)},
        {1, addr(RA_callB), at(20), at(30), addr(RA_other), nullptr},
        {1, addr(RA_other), at(30), 0, 0, nullptr},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        SCOPED_TRACE(i);
        const Expect &e = steps[i];
        EXPECT_EQ(TRACE__step_frame(&c), e.result);
        EXPECT_EQ(c.pc, e.pc);
        EXPECT_EQ(c.frame, e.frame);
        EXPECT_EQ(c.saved_frame, e.saved);
        EXPECT_EQ(c.return_address, e.ret);
        EXPECT_EQ(c.fpo, e.fpo);
    }
    EXPECT_EQ(TRACE__step_frame(&c), 0); // return address 0: in no module
}

TEST_F(Simulated, StepAfterAnFpoFrameWithoutASavedFrame) {
    // cb <- A <- C, cb's saved frame pointer 0: the step into C searches the
    // stack above A's parameters, and a frame that does not grow ends the
    // walk.
    memset(st, 0, 4096);
    st[2] = 0;
    st[3] = addr(RA_inA);
    st[7] = addr(RA_callA);
    st[8] = 0x1234; // A's parameter
    st[9] = 7;
    st[10] = addr(RA_other);
    TRACE_frame_cursor c;
    memset(&c, 0, sizeof c);
    c.started = 1;
    c.frame = at(2);
    c.return_address = addr(RA_inA);
    ASSERT_EQ(TRACE__step_frame(&c), 1);
    EXPECT_EQ(c.frame, at(6));
    EXPECT_EQ(c.saved_frame, 0u);
    ASSERT_EQ(TRACE__step_frame(&c), 1);
    EXPECT_EQ(c.frame, at(9));
    EXPECT_EQ(c.saved_frame, 7u);
    EXPECT_EQ(c.return_address, addr(RA_other));
    EXPECT_EQ(TRACE__step_frame(&c), 0);
}

TEST_F(Simulated, FirstStepInsideAnFpoRoutine) {
    // The walk starts at an instruction of A or B (as from an exception
    // context): the search starts at the stack pointer, past the locals
    // once they are allocated, past the saved registers once the prolog is
    // done. Calls of the target lie below the start as decoys.
    struct Row {
        const char *what;
        uint32_t pc;
        std::vector<std::pair<int, uint32_t>> words; // index, code offset or value
        int slot;
        uint32_t saved; // 0: the frame before the step
    } rows[] = {
        {"at the first byte", R_A, {{40, RA_callA}}, 40, 0},
        {"inside the prolog", R_A + 2, {{40, RA_callA3}, {42, RA_callA}}, 42, 0},
        {"after the prolog", R_A + 0x10, {{40, RA_callA3}, {42, RA_callA3}, {43, RA_callA}}, 43, 0},
        {"frame register, inside the prolog", R_B + 1, {{40, RA_callB}, {41, RA_callB}}, 41, 0},
        {"frame register, after the prolog",
         R_B + 0x10,
         {{40, 0x4242}, {41, RA_callB}, {42, RA_callB}, {43, RA_callB}},
         43,
         0x4242},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        memset(st, 0, 4096);
        for (auto &w : r.words)
            st[w.first] = w.second < 0x200 ? addr(w.second) : w.second;
        TRACE_frame_cursor c;
        memset(&c, 0, sizeof c);
        c.pc = addr(r.pc);
        c.pc_exact = 1;
        c.frame = at(60);
        c.stack = at(40);
        EXPECT_EQ(TRACE__first_frame(&c), 1);
        EXPECT_EQ(c.frame, at(r.slot - 1));
        EXPECT_EQ(c.saved_frame, r.saved ? r.saved : at(60));
        EXPECT_EQ(c.fpo, record(r.pc < R_B ? a : b));
        EXPECT_EQ(c.started, 1u);
    }
}

TEST_F(Simulated, ExceptionContextIsTakenOncePerWalk) {
    // A callback called by S's exception filter: S's frame holds the
    // exception pointers 20 bytes below its frame pointer. The context says
    // the fault happened inside A, which S called.
    memset(st, 0, 4096);
    uint32_t *context = &st[140];
    st[100] = at(120); // the callback's saved frame pointer: S's
    st[101] = addr(RA_inS);
    st[115] = at(130); // [S's frame - 20]: the exception pointers
    st[131] = (uint32_t)(uintptr_t)context;
    context[45] = at(200);          // Ebp
    context[46] = addr(R_A + 0x18); // Eip, after A's prolog
    context[49] = at(210);          // Esp
    st[210] = addr(RA_callA);       // a decoy at the stack pointer
    st[213] = addr(RA_inS);         // A's return slot: back into S
    st[215] = at(240);              // S's saved frame pointer
    st[216] = addr(RA_callS);       // S's return slot
    TRACE_frame_cursor c;
    memset(&c, 0, sizeof c);
    c.started = 1;
    c.frame = at(100);
    c.return_address = addr(RA_inS);

    ASSERT_EQ(TRACE__step_frame(&c), 1); // into the context
    EXPECT_EQ(c.frame, at(200));
    EXPECT_EQ(c.pc, addr(R_A + 0x18));
    EXPECT_EQ(c.stack, at(210));
    EXPECT_EQ(c.return_address, c.pc); // the next frame: the faulting instruction
    EXPECT_EQ(c.return_exact, 1u);
    EXPECT_EQ(c.context_taken, 1u);

    ASSERT_EQ(TRACE__step_frame(&c), 1); // the first step at the fault
    EXPECT_EQ(c.fpo, record(a));
    EXPECT_EQ(c.frame, at(212));
    EXPECT_EQ(c.saved_frame, at(200));
    EXPECT_EQ(c.return_address, addr(RA_inS));
    EXPECT_EQ(c.return_exact, 0u);

    ASSERT_EQ(TRACE__step_frame(&c), 1); // S again: an FPO frame now
    EXPECT_EQ(c.pc, addr(RA_inS));
    EXPECT_EQ(c.fpo, record(s));
    EXPECT_EQ(c.frame, at(215));
    EXPECT_EQ(c.saved_frame, at(240));
    EXPECT_EQ(c.return_address, addr(RA_callS));

    ASSERT_EQ(TRACE__step_frame(&c), 1); // S's caller
    EXPECT_EQ(c.frame, at(240));

    // Exception pointers that cannot be read end the walk.
    memset(&c, 0, sizeof c);
    st[100] = 0x10;
    c.started = 1;
    c.frame = at(100);
    c.return_address = addr(RA_inS);
    EXPECT_EQ(TRACE__step_frame(&c), 0);
}

TEST_F(Simulated, SafeRead) {
    uint32_t v = 0xFFFFFFFF;
    st[0] = 0xABCD;
    EXPECT_EQ(TRACE__safe_read(st, &v, 4), 1);
    EXPECT_EQ(v, 0xABCDu);
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(TRACE__safe_read((char *)st + 4096 - 4, buf, 8), 0);
    for (uint8_t x : buf)
        EXPECT_EQ(x, 0);
    EXPECT_EQ(TRACE__safe_read(nullptr, buf, 4), 0);
}

} // namespace
