// Address helpers: hash, alignment test and the on-stack test.
#include "syss/mach.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {

const void *at(uint32_t address) {
    return reinterpret_cast<const void *>(uintptr_t{address});
}

// The hash by exact 64-bit arithmetic, kept to 32 bits.
uint32_t product(uint32_t address) {
    return static_cast<uint32_t>((uint64_t{address >> 3} * 2654435767ull) & 0xFFFFFFFFull);
}

} // namespace

TEST(MachAddress, Hash) {
    struct Case {
        uint32_t address, n, expected;
    };
    const Case cases[] = {
        {0x10, 7, 4},                     // 2 * 0x9E3779B7 = 0x13C6EF36E
        {0x17, 7, 4},                     // the low three bits do not count
        {0x08, 0xFFFFFFFFu, 0x9E3779B7u}, // the multiplier itself
        {0x00, 13, 0},                    //
        {0x12345678, 1, 0},               // one bucket
        {0x12345678, 0, 0},               // no buckets: no division
        {0xFFFFFFF8u, 1000, product(0xFFFFFFF8u) % 1000},
        {0x0040F00Cu, 4096, product(0x0040F00Cu) % 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(MACH_hash_address(at(c.address), c.n), c.expected);
    }
    EXPECT_EQ(MACH_hash_address_unbounded(at(0x10)), 0x3C6EF36Eu);
    EXPECT_EQ(MACH_hash_address_unbounded(at(0xFFFFFFFFu)), product(0xFFFFFFFFu));
    EXPECT_NE(product(0x10), (uint32_t{0x10} >> 3) * 0x9E3779B9u); // not the golden ratio
}

TEST(MachAddress, Alignment) {
    struct Case {
        uint32_t address;
        int alignment;
        bool aligned;
    };
    const Case cases[] = {
        {0, 1, true},
        {0, 8, true},
        {0, 4096, true},
        {24, 8, true},
        {20, 8, false},
        {20, 4, true},
        {7, 1, true},
        {0x80000000u, 65536, true},
        {0x7FFF0008u, 16, false},
        {0xFFFFFFF8u, 8, true},
        {0xFFFFFFFCu, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        SCOPED_TRACE(c.alignment);
        EXPECT_EQ(MACH_test_alignment(at(c.address), c.alignment), c.aligned);
    }
}

namespace {

int static_variable;

// A routine called from the body that started the module.
__attribute__((noinline)) int probe(const volatile char *callers_local) {
    volatile char own = 0;
    int own_frame = MACH_is_address_on_stack(const_cast<const char *>(&own));
    return (MACH_is_address_on_stack(const_cast<const char *>(callers_local)) ? 1 : 0) |
           (MACH_is_address_on_stack(&static_variable) ? 2 : 0) |
           (MACH_is_address_on_stack(static_cast<char *>(MACH__stack_base) + 64) ? 4 : 0) |
           (own_frame ? 8 : 0);
}

} // namespace

SYSS_CHILD(on_stack) {
    MACH_init_module();
    volatile char local = 0;
    std::printf("%d\n", probe(&local));
    return 0;
}

TEST(MachAddress, OnStack) {
    // Locals of the calling routines are on the stack; a static variable
    // and an address beyond the base are not.
    auto r = syss_test::run_child("on_stack");
    ASSERT_EQ(r.exit_code, 0u);
    EXPECT_EQ(syss_test::lf(r.out), "9\n");
}
