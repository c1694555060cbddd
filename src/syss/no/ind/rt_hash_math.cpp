// Hashing of keys into effective keys and slots, and the distance tests of
// float and double keys.
//
// Slots and effective keys must come out the same on every build, so the
// double arithmetic here is plain IEEE double arithmetic, each operation
// rounded once to double. The x87 unit computes with a 64-bit mantissa by
// default; each computation below therefore runs with the unit switched to
// a 53-bit mantissa and rounding to nearest, and the control word is put
// back afterwards. The switch is bound to the data: the inputs pass through
// the instruction that sets the control word and the results through the one
// that restores it, so that the compiler cannot move the arithmetic outside.
#include "rt_hash_private.h"

#include "syss/error.h"

#include <math.h>

namespace syss_rt_hash {

namespace {

constexpr double kGolden = 0.6180339887;
constexpr double kFourTagDivisor = 2.084;
constexpr double kScale = 4294967295.0;
constexpr double kTolerance = 1e-20;
constexpr uint32_t kStringBase = 91;
constexpr uint32_t kByteBase = 128;

constexpr const char kAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_+=~`{}[]:;,.<>?/";
static_assert(sizeof kAlphabet - 1 == 90, "the string alphabet has 90 characters");

// Position of every byte in the alphabet; 0 for bytes outside it.
struct AlphabetPositions {
    unsigned char position[256];
    constexpr AlphabetPositions() : position{} {
        for (int i = 0; i < 90; ++i)
            position[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr AlphabetPositions kPositions;

#if defined(__i386__) && !defined(__SSE2_MATH__)
#define RT_HASH_X87 1
// Control word: precision control to 53 bits (bits 8-9 = 10), rounding
// control to nearest (bits 10-11 = 00); exception masks as they were.
inline uint16_t double_precision_word(uint16_t word) {
    return static_cast<uint16_t>((word & ~0x0F00u) | 0x0200u);
}
#endif

// Whole part of a non-negative double below 2^52, exact, by additions alone
// (under rounding to nearest).
inline double whole_part(double x) {
    constexpr double kTwo52 = 4503599627370496.0;
    double whole = (x + kTwo52) - kTwo52; // x rounded to the nearest integer
    if (whole > x)
        whole -= 1.0;
    return whole;
}

inline double frac(double x) {
    return x - whole_part(x);
}

// A double that holds a whole number below 2^63, as an integer. Any rounding
// converts it exactly, so the control word is left as it is (a cast would
// switch it to truncation and back).
inline int64_t whole_to_integer(double whole) {
#ifdef RT_HASH_X87
    int64_t n;
    __asm__("fistpll %0" : "=m"(n) : "t"(whole) : "st");
    return n;
#else
    return static_cast<int64_t>(whole);
#endif
}

} // namespace

uint32_t rt_hash_string_key(const char *string) {
    uint32_t sum = 0;
    uint32_t weight = 1;
    for (uint32_t i = 0; string[i] != '\0'; ++i) {
        if (i % 5 == 0)
            weight = 1;
        sum += weight * kPositions.position[static_cast<unsigned char>(string[i])];
        weight *= kStringBase;
    }
    return sum;
}

// Bytes in memory order, each a signed byte, weighted 1, 128, 16384,
// 2097152 and again from 1 with every fourth byte.
static uint32_t byte_key(const void *key, int size) {
    const signed char *bytes = static_cast<const signed char *>(key);
    uint32_t sum = 0;
    for (int i = 0; i < size; i += 4) {
        uint32_t weight = 1;
        for (int j = i; j < i + 4 && j < size; ++j) {
            sum += static_cast<uint32_t>(static_cast<int32_t>(bytes[j])) * weight;
            weight *= kByteBase;
        }
    }
    return sum;
}

uint32_t four_tag_key(const uint32_t tags[4]) {
    double t[4] = {static_cast<double>(tags[0]), static_cast<double>(tags[1]),
                   static_cast<double>(tags[2]), static_cast<double>(tags[3])};
#ifdef RT_HASH_X87
    uint16_t saved, word;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    word = double_precision_word(saved);
    __asm__ volatile("fldcw %1" : "+m"(t) : "m"(word));
#endif
    double s = 0.0;
    for (int i = 0; i < 4; ++i)
        s += frac(t[i] * kGolden) / static_cast<double>(i + 1);
    double whole = whole_part(s / kFourTagDivisor * kScale);
#ifdef RT_HASH_X87
    __asm__ volatile("fldcw %1" : "+m"(whole) : "m"(saved));
#endif
    return static_cast<uint32_t>(whole_to_integer(whole));
}

int32_t slot_of_effective_key(uint32_t k, int32_t slots) {
    double x = static_cast<double>(k);
    double n = static_cast<double>(slots);
#ifdef RT_HASH_X87
    uint16_t saved, word;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    word = double_precision_word(saved);
    __asm__ volatile("fldcw %2" : "+m"(x), "+m"(n) : "m"(word));
#endif
    double whole = whole_part(n * frac(x * kGolden));
#ifdef RT_HASH_X87
    __asm__ volatile("fldcw %1" : "+m"(whole) : "m"(saved));
#endif
    int32_t slot = static_cast<int32_t>(whole_to_integer(whole));
    return slot < slots ? slot : slots - 1;
}

bool within_tolerance(const double a[3], const double b[3]) {
    double p[3] = {a[0], a[1], a[2]};
    double q[3] = {b[0], b[1], b[2]};
    double squared;
#ifdef RT_HASH_X87
    uint16_t saved, word;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    word = double_precision_word(saved);
    __asm__ volatile("fldcw %2" : "+m"(p), "+m"(q) : "m"(word));
#endif
    double d0 = p[0] - q[0];
    double d1 = p[1] - q[1];
    double d2 = p[2] - q[2];
    squared = d1 * d1 + d0 * d0 + d2 * d2;
#ifdef RT_HASH_X87
    __asm__ volatile("fldcw %1" : "+m"(squared) : "m"(saved));
#endif
    return squared < kTolerance;
}

bool outside_ball(const double point[3], const double centre[3], double radius) {
    double p[3] = {point[0], point[1], point[2]};
    double c[3] = {centre[0], centre[1], centre[2]};
    double distance;
#ifdef RT_HASH_X87
    uint16_t saved, word;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    word = double_precision_word(saved);
    __asm__ volatile("fldcw %2" : "+m"(p), "+m"(c) : "m"(word));
#endif
    double dx = p[0] - c[0];
    double dy = p[1] - c[1];
    double dz = p[2] - c[2];
    distance = sqrt(dy * dy + dz * dz + dx * dx);
#ifdef RT_HASH_X87
    __asm__ volatile("fldcw %1" : "+m"(distance) : "m"(saved));
#endif
    return distance > radius;
}

uint32_t rt_hash_effective_key(const RT_HASH_table *table, const void *key) {
    switch (table->key_type) {
    case RT_HASH_STRING_KEY:
        return rt_hash_string_key(static_cast<const char *>(key));
    case RT_HASH_INTEGER_KEY:
    case RT_HASH_POINTER_KEY:
    case RT_HASH_TAG_KEY: {
        uint32_t k;
        memcpy(&k, key, sizeof k);
        return k;
    }
    case RT_HASH_3FLOAT_KEY:
        return byte_key(key, 12);
    case RT_HASH_3DOUBLE_KEY:
        return byte_key(key, 24);
    case RT_HASH_4TAG_KEY: {
        uint32_t tags[4];
        memcpy(tags, key, sizeof tags);
        return four_tag_key(tags);
    }
    default:
        ERROR_internal(kSource, __LINE__, "Bad key type: %d", table->key_type);
    }
}

int rt_hash_slot(const RT_HASH_table *table, const void *key) {
    return slot_of_effective_key(rt_hash_effective_key(table, key), table->number_of_slots);
}

} // namespace syss_rt_hash
