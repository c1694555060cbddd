// Shared set-up of the block storage manager tests: the system calls go
// through a counting layer that can refuse a call, and every test starts
// from an empty module with an empty cache.
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "bsm_os.h"
#include "syss/bsm.h"
#include "syss/mach.h"

namespace bsm_test {

constexpr unsigned long MB = 1048576;

struct FakeOs {
    int allocs = 0;
    int frees = 0;
    bool fail_next_alloc = false;
    const void *fail_free_of = nullptr; // the next release of this region is refused
    bool bad_arguments = false;         // a call with other flags than expected
    std::set<const void *> live;        // regions taken and not yet given back
};

inline FakeOs os;

inline LPVOID WINAPI counting_alloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
    os.allocs++;
    if (address != nullptr || type != (MEM_RESERVE | MEM_COMMIT) || protect != PAGE_READWRITE)
        os.bad_arguments = true;
    if (os.fail_next_alloc) {
        os.fail_next_alloc = false;
        return nullptr;
    }
    LPVOID region = VirtualAlloc(address, size, type, protect);
    if (region)
        os.live.insert(region);
    return region;
}

inline BOOL WINAPI counting_free(LPVOID address, SIZE_T size, DWORD type) {
    os.frees++;
    if (size != 0 || type != MEM_RELEASE)
        os.bad_arguments = true;
    if (address != nullptr && address == os.fail_free_of) {
        os.fail_free_of = nullptr;
        return FALSE;
    }
    BOOL ok = VirtualFree(address, size, type);
    if (ok)
        os.live.erase(address);
    return ok;
}

// Empties the one-region cache: a region of a size nobody uses is taken
// (returning a cached one of another size) and given back at once.
inline void flush_cache() {
    int code = 0;
    void *region = BSM_os_alloc(3 * MB, &code);
    ASSERT_NE(region, nullptr);
    ASSERT_EQ(BSM_os_free(region, 3 * MB), 0);
}

inline unsigned long granularity() {
    return static_cast<unsigned long>(MACH_ask_allocation_size());
}

class BsmTest : public ::testing::Test {
protected:
    void SetUp() override {
        MACH_init_module();
        BSM_init_module();
        BSM__register_undo_functions(nullptr, nullptr);
        BSM_register_monitor(nullptr);
        BSM__virtual_alloc = counting_alloc;
        BSM__virtual_free = counting_free;
        BSM_exit_module();
        flush_cache();
        os = FakeOs{};
    }
    void TearDown() override {
        BSM__register_undo_functions(nullptr, nullptr);
        BSM_register_monitor(nullptr);
        BSM_exit_module();
        flush_cache();
        EXPECT_FALSE(os.bad_arguments) << "a system call with unexpected flags";
        BSM__virtual_alloc = VirtualAlloc;
        BSM__virtual_free = VirtualFree;
    }
};

} // namespace bsm_test
