// Address helpers: a multiplicative hash, the alignment test and the test
// whether an address lies in the current stack.
#include "syss/mach.h"

#include <cstdint>

namespace {

// Fibonacci-style multiplier; the low three bits of an address are dropped
// first since storage is 8-byte aligned.
constexpr uint32_t hash_multiplier = 0x9E3779B7u;

uint32_t to_word(const void *address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

} // namespace

extern "C" uint32_t MACH_hash_address_unbounded(const void *address) {
    return (to_word(address) >> 3) * hash_multiplier;
}

extern "C" uint32_t MACH_hash_address(const void *address, uint32_t n) {
    if (n == 0)
        return 0;
    return MACH_hash_address_unbounded(address) % n;
}

extern "C" bool MACH_test_alignment(const void *address, int alignment) {
    return (to_word(address) & (static_cast<uint32_t>(alignment) - 1)) == 0;
}

// Kept out of line: the local below must stand for this routine's own frame.
extern "C" __attribute__((noinline)) bool MACH_is_address_on_stack(const void *address) {
    volatile char marker = 0;
    // Halved so that the comparisons cannot be upset by the top address bit.
    uint32_t current = to_word(const_cast<const char *>(&marker)) >> 1;
    uint32_t base = to_word(MACH__stack_base) >> 1;
    uint32_t where = to_word(address) >> 1;
    if (MACH_stack_grows_up)
        return base < where && where < current;
    return current < where && where < base;
}
