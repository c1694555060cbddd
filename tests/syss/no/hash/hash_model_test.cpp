// Hash tables against std::map: seeded random runs of every operation for
// every key type, checking contents, counts and the three walks as they go.
#include "hash_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace hash_test;

namespace {

// Orders of the key types, over buffers that begin with the key.
template <class T, int N> int lexicographic(const void *a, const void *b) {
    // Comparing copies means that the buffers need no alignment for T. The first differing element
    // decides, so {1, 2, 3} comes before {1, 3, 0}.
    T x[N], y[N];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    for (int i = 0; i < N; ++i) {
        if (x[i] < y[i])
            return -1;
        if (y[i] < x[i])
            return 1;
    }
    return 0;
}
int string_order(const void *a, const void *b) {
    int r = strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    return (r > 0) - (r < 0);
}
// Indexed by key type, like kKeySizes, so the rows of both tables must stay in the same order.
// Integer keys compare as signed numbers, the later four-byte kinds as unsigned ones.
const RT_HASH_comparator kOrders[] = {
    string_order,
    lexicographic<int32_t, 1>,
    lexicographic<float, 3>,
    lexicographic<double, 3>,
    lexicographic<uint32_t, 1>,
    lexicographic<uint32_t, 1>,
    lexicographic<uint32_t, 4>,
};
const int kKeySizes[] = {256, 4, 12, 24, 4, 4, 16};
// Indexed by data type, which run_model takes as the key type modulo 5: key types 5 and 6 use the
// sizes at 0 and 1 again.
const int kDataSizes[] = {4, 4, 12, 24, 4};

// The key as the table takes it: the bytes of the key (a string without its
// NUL) padded into a key buffer.
struct Key {
    std::string bytes;
    void fill(unsigned char *buffer) const {
        // Zeroing first gives a string its terminator and clears what a longer key left behind.
        memset(buffer, 0, RT_HASH_KEY_BUFFER_SIZE);
        memcpy(buffer, bytes.data(), bytes.size());
    }
};

// Returns at least n distinct keys, the edge cases first. Duplicates are dropped and drawn again,
// so each kind must have more than n possible values or the loop would not end; the smallest
// range, four words of 0 to 5, has 1296 for the 150 asked for.
std::vector<Key> key_pool(int key_type, std::mt19937 &rng, int n) {
    std::set<std::string> seen;
    std::vector<Key> pool;
    auto add = [&](const std::string &b) {
        if (seen.insert(b).second)
            pool.push_back({b});
    };
    auto raw = [](const void *p, size_t size) {
        return std::string(static_cast<const char *>(p), size);
    };
    // Bytes above 0x7F are included because they are negative where char is signed, which a hash
    // or comparison of strings has to cope with.
    const std::string chars = "abcAZ09/!~ \"'\\|\x7f\xe9\xff";
    if (key_type == RT_HASH_STRING_KEY) {
        add("");
        // With its terminator this key takes 256 bytes, the string size in kKeySizes.
        add(std::string(255, 'w'));
    }
    if (key_type == RT_HASH_INTEGER_KEY) {
        int32_t extremes[] = {INT_MIN, INT_MAX, 0, -1};
        for (int32_t v : extremes)
            add(raw(&v, 4));
    }
    while (static_cast<int>(pool.size()) < n) {
        switch (key_type) {
        case RT_HASH_STRING_KEY: {
            std::string s(rng() % 13, ' ');
            for (char &c : s)
                c = chars[rng() % chars.size()];
            add(s);
            break;
        }
        case RT_HASH_INTEGER_KEY: {
            int32_t v = static_cast<int32_t>(rng() % 2001) - 1000;
            add(raw(&v, 4));
            break;
        }
        case RT_HASH_3FLOAT_KEY: {
            // Small whole numbers are exact, and converting the integer 0 never gives a negative
            // zero. Keys with equal values therefore have equal bytes, which the model relies on
            // because it compares bytes.
            float v[3];
            for (float &x : v)
                x = static_cast<float>(static_cast<int>(rng() % 41) - 20);
            add(raw(v, 12));
            break;
        }
        case RT_HASH_3DOUBLE_KEY: {
            double v[3];
            for (double &x : v)
                x = 0.5 * (static_cast<int>(rng() % 41) - 20);
            add(raw(v, 24));
            break;
        }
        case RT_HASH_POINTER_KEY: {
            // The low two bits are cleared, as in the address of a four-byte aligned object.
            uint32_t v = rng() & ~3u;
            add(raw(&v, 4));
            break;
        }
        case RT_HASH_TAG_KEY: {
            uint32_t v = rng();
            add(raw(&v, 4));
            break;
        }
        default: {
            uint32_t v[4];
            // So small a range makes many keys share their leading words, so comparisons must go
            // on to the later ones.
            for (uint32_t &x : v)
                x = rng() % 6;
            add(raw(v, 16));
            break;
        }
        }
    }
    return pool;
}

struct Collected {
    std::vector<std::pair<std::string, std::string>> entries;
    int key_type;
    int key_size;
    int data_size;
};

// A string ends at its terminator and has no fixed size; the other kinds are cut to key_size
// bytes. Both give the form held in Key::bytes, so results can be looked up in the model.
std::string key_of(int key_type, int key_size, const void *key) {
    if (key_type == RT_HASH_STRING_KEY)
        return std::string(static_cast<const char *>(key));
    return std::string(static_cast<const char *>(key), static_cast<size_t>(key_size));
}

// Serves as the callback of both table walks and is called directly for the get_next walk, so all
// three record entries alike. Returning 1 lets a walk go on.
int collect(RT_HASH_table *, void *key, void *data, void *user) {
    Collected *c = static_cast<Collected *>(user);
    c->entries.emplace_back(key_of(c->key_type, c->key_size, key),
                            std::string(static_cast<char *>(data), c->data_size));
    return 1;
}

// Applies each random operation to the table and to a std::map, then compares results and key
// counts. The seed fixes keys, data and order of operations, so a failing run can be repeated from
// the values in the trace.
void run_model(int key_type, bool with_order, unsigned seed) {
    SCOPED_TRACE(testing::Message()
                 << "key type " << key_type << " order " << with_order << " seed " << seed);
    std::mt19937 rng(seed);
    int data_type = key_type % 5;
    int data_size = kDataSizes[data_type];
    // Without a comparator the table is created with no order, and the sorted walk below is left
    // out.
    RT_HASH_comparator order = with_order ? kOrders[key_type] : nullptr;
    RT_HASH_table *t =
        RT_HASH_create_table(key_type, data_type, order, nullptr, nullptr, 4, 1 + key_type % 3);
    std::vector<Key> pool = key_pool(key_type, rng, 150);
    std::map<std::string, std::string> model;

    unsigned char key[RT_HASH_KEY_BUFFER_SIZE];
    unsigned char data[RT_HASH_DATA_BUFFER_SIZE], out[RT_HASH_DATA_BUFFER_SIZE];
    auto random_data = [&] {
        // The whole buffer is filled, but the model gets just the first data_size bytes, the part
        // the table has to store.
        for (int i = 0; i < RT_HASH_DATA_BUFFER_SIZE; ++i)
            data[i] = static_cast<unsigned char>(rng());
        return std::string(reinterpret_cast<char *>(data), data_size);
    };
    // The map orders keys by their bytes, which is not the order of their values: on a
    // little-endian machine 256 is 00 01 00 00 and sorts before 1, 01 00 00 00. The entries are
    // therefore sorted again with the table's own comparator. No two keys compare equal, so just
    // one result is possible.
    auto sorted_model = [&] {
        std::vector<std::pair<std::string, std::string>> v(model.begin(), model.end());
        std::sort(v.begin(), v.end(), [&](const auto &a, const auto &b) {
            unsigned char x[RT_HASH_KEY_BUFFER_SIZE] = {}, y[RT_HASH_KEY_BUFFER_SIZE] = {};
            memcpy(x, a.first.data(), a.first.size());
            memcpy(y, b.first.data(), b.first.size());
            return order(x, y) < 0;
        });
        return v;
    };

    for (int step = 0; step < 3000; ++step) {
        const Key &k = pool[rng() % pool.size()];
        k.fill(key);
        auto it = model.find(k.bytes);
        bool present = it != model.end();
        // Shares in percent: 25 add, 15 quiet add, 10 change, 10 delete, 15 quiet delete, 15 find,
        // 10 presence test and 5 full walks. The plain add is used for absent keys, and change and
        // plain delete for present ones; the quiet forms take either.
        int op = static_cast<int>(rng() % 100);
        if (op < 25) {
            std::string d = random_data();
            if (present)
                RT_HASH_add_key_quietly(t, key, data);
            else
                RT_HASH_add_key(t, key, data);
            model[k.bytes] = d;
        } else if (op < 40) {
            model[k.bytes] = random_data();
            RT_HASH_add_key_quietly(t, key, data);
        } else if (op < 50) {
            if (present) {
                it->second = random_data();
                RT_HASH_change_data(t, key, data);
            }
        } else if (op < 60) {
            if (present) {
                RT_HASH_delete_key(t, key);
                model.erase(it);
            }
        } else if (op < 70) {
            RT_HASH_delete_key_quietly(t, key);
            model.erase(k.bytes);
        } else if (op < 85) {
            // A miss must leave the output buffer alone, which the 0xA5 check below detects.
            memset(out, 0xA5, sizeof out);
            int found = RT_HASH_find_key(t, key, out);
            ASSERT_EQ(found, present ? 1 : 0) << "step " << step;
            if (present)
                ASSERT_EQ(std::string(reinterpret_cast<char *>(out), data_size), it->second);
            else
                ASSERT_EQ(out[0], 0xA5);
        } else if (op < 95) {
            ASSERT_EQ(RT_HASH_is_key_present(t, key), present ? 1 : 0) << "step " << step;
        } else {
            Collected walked{{}, key_type, kKeySizes[key_type], data_size};
            RT_HASH_iterate_table(t, collect, &walked);
            auto as_map =
                std::map<std::string, std::string>(walked.entries.begin(), walked.entries.end());
            // The count is taken from the list because building the map would hide a key visited
            // twice.
            ASSERT_EQ(walked.entries.size(), model.size()) << "step " << step;
            ASSERT_EQ(as_map, model) << "step " << step;

            Collected next{{}, key_type, kKeySizes[key_type], data_size};
            RT_HASH_rewind_table(t);
            // One call more than there are keys, since the end is reported by a call of its own.
            // The bound also stops a walk that never reports its end; the surplus entry then fails
            // the comparison.
            for (size_t i = 0; i <= model.size(); ++i) {
                int done = -1;
                unsigned char nk[RT_HASH_KEY_BUFFER_SIZE];
                RT_HASH_get_next(t, nk, out, &done);
                if (done)
                    break;
                collect(t, nk, out, &next);
            }
            // Lists are compared, not maps: both walks must visit the entries in the same order.
            ASSERT_EQ(next.entries, walked.entries) << "step " << step;

            if (order) {
                Collected sorted{{}, key_type, kKeySizes[key_type], data_size};
                RT_HASH_iterate_sorted_table(t, collect, &sorted);
                ASSERT_EQ(sorted.entries, sorted_model()) << "step " << step;
            }
        }
        ASSERT_EQ(RT_HASH_ask_number_of_keys(t), static_cast<int>(model.size())) << "step " << step;
    }
    // Makes sure that the table grew during the run, so the checks above also covered rehashed
    // entries.
    EXPECT_GT(t->times_rehashed, 0);
    SM_statistics_half before = hash_area();
    RT_HASH_delete_table(t);
    EXPECT_LT(hash_area().in_use, before.in_use);
}

} // namespace

TEST(RtHashModel, EveryKeyTypeAgainstStdMap) {
    start();
    // Taken after start(), so blocks that the module itself holds don't count as leaks of the
    // runs.
    SM_statistics_half before = hash_area();
    for (int key_type = 0; key_type <= 6; ++key_type) {
        run_model(key_type, true, 1000u + static_cast<unsigned>(key_type));
        // Float and double keys get a second run with no comparator and a different seed.
        if (key_type == RT_HASH_3FLOAT_KEY || key_type == RT_HASH_3DOUBLE_KEY)
            run_model(key_type, false, 2000u + static_cast<unsigned>(key_type));
    }
    // Every block went back.
    EXPECT_EQ(hash_area().in_use, before.in_use);
}
