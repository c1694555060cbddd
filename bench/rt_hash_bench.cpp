// Hash tables against std::unordered_map: 10^6 inserts, then 10^6 lookups,
// of 32-bit integer keys and of 16-character string keys, the same keys for
// both in the same run. Both tables are sized for 10^6 keys up front.
#include "harness.h"

#include "syss/rt_hash.h"
#include "syss/sm.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Compares one hash table with std::unordered_map, one run_case call per key type. In each case
// the untimed prepare step builds a fresh table before each insert run, and the tables left by the
// last run serve the lookups. The sums of the values found must then agree between the two tables
// before both are deleted.
constexpr int kKeys = 1000000;
constexpr int kRuns = 3;

std::vector<int32_t> integer_keys() {
    std::vector<int32_t> keys(kKeys);
    // Multiplying by an odd number modulo 2^32 maps no two inputs to the same result, so the keys
    // cannot collide: 1 gives -1640531535 and 2 gives 1013904226.
    for (int i = 0; i < kKeys; ++i)
        keys[i] = static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u); // distinct
    std::shuffle(keys.begin(), keys.end(), std::mt19937(17));
    return keys;
}

// Distinct strings of 16 characters of the hashing alphabet.
std::vector<std::string> string_keys() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(23);
    std::vector<std::string> keys(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        std::string s(16, 'a');
        for (int j = 0; j < 10; ++j)
            s[j] = alphabet[random() % 62];
        // The last six characters are i in base 62, lowest digit first, which keeps the strings
        // distinct whatever the random first ten are. For i = 63 they are "bbaaaa".
        uint32_t n = static_cast<uint32_t>(i);
        for (int j = 10; j < 16; ++j, n /= 62)
            s[j] = alphabet[n % 62];
        keys[i] = s;
    }
    return keys;
}

// address turns a key into the pointer that RT_HASH takes, so it has to suit key_type. It receives
// a reference to the element in keys, not to a copy, so the pointer outlives the call.
template <class Key, class KeyPointer>
void run_case(const char *name, const std::vector<Key> &keys, int key_type, KeyPointer address) {
    // Inserts.
    RT_HASH_table *table = nullptr;
    double rt_insert = syss_bench::best_of(
        kRuns,
        [&] {
            if (table != nullptr)
                RT_HASH_delete_table(table);
            table = RT_HASH_create_table(key_type, RT_HASH_INTEGER_DATA, nullptr, nullptr, nullptr,
                                         kKeys, 1);
        },
        [&] {
            for (int i = 0; i < kKeys; ++i)
                RT_HASH_add_key(table, address(keys[i]), &i);
        });
    // Held by pointer so that construction and destruction fall into the untimed step; the first
    // delete meets a null pointer, which does nothing.
    std::unordered_map<Key, int> *map = nullptr;
    double std_insert = syss_bench::best_of(
        kRuns,
        [&] {
            delete map;
            map = new std::unordered_map<Key, int>();
            map->reserve(kKeys);
        },
        [&] {
            for (int i = 0; i < kKeys; ++i)
                map->emplace(keys[i], i);
        });
    char line[96];
    std::snprintf(line, sizeof line, "RT_HASH insert 10^6 %s (vs unordered_map)", name);
    syss_bench::report(line, rt_insert, std_insert);

    // Lookups, in another order than the inserts.
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(29));
    // A full pass adds 0 to 999999, which is 499999500000 and too large for 32 bits.
    long long rt_sum = 0, std_sum = 0;
    double rt_find = syss_bench::best_of(kRuns, [&] {
        // Cleared inside the timed work, so the sum left at the end is that of one pass and not of
        // all runs.
        rt_sum = 0;
        for (int i : order) {
            int data = 0;
            if (RT_HASH_find_key(table, address(keys[i]), &data))
                rt_sum += data;
        }
    });
    double std_find = syss_bench::best_of(kRuns, [&] {
        std_sum = 0;
        for (int i : order) {
            auto it = map->find(keys[i]);
            if (it != map->end())
                std_sum += it->second;
        }
    });
    std::snprintf(line, sizeof line, "RT_HASH lookup 10^6 %s (vs unordered_map)", name);
    syss_bench::report(line, rt_find, std_find);
    if (rt_sum != std_sum || RT_HASH_ask_number_of_keys(table) != kKeys)
        std::printf("  results differ: %lld / %lld\n", rt_sum, std_sum);
    std::printf("  RT_HASH: %d slots after %d enlargements\n", table->number_of_slots,
                table->times_rehashed);
    RT_HASH_delete_table(table);
    delete map;
}

} // namespace

int main() {
    SM_init_module();
    RT_HASH_init_module();
    run_case("32-bit integer keys", integer_keys(), RT_HASH_INTEGER_KEY,
             [](const int32_t &k) { return static_cast<const void *>(&k); });
    run_case("16-character string keys", string_keys(), RT_HASH_STRING_KEY,
             [](const std::string &k) { return static_cast<const void *>(k.c_str()); });
    return 0;
}
