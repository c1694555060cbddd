// Conversion of 4-byte and 8-byte floating-point numbers among IEEE 754,
// VAX F/D and IBM hexadecimal, each in its byte order.
//
// A value is decoded into a sign, a binary exponent t and a 64-bit fraction
// whose top bit is the leading 1, so that the value is 1.f * 2^t; it is then
// encoded into the destination format, truncating the fraction (no
// rounding). Zero, and every value that cannot be represented, is written as
// all zero bytes; the cases that lose a value leave a note in the system log.
#include "syss/mach.h"

#include "syss/error.h"

#include "mach_conversion.h"

#include <cstdint>
#include <cstring>

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the machine words are little-endian");
constexpr int local_byte_order = MACH_LITTLE_ENDIAN;

constexpr const char note_source[] = "mach_convert";
constexpr const char overflow_note[] = "Floating point conversion overflow - exponent %d\n";
constexpr uint64_t top_bit = uint64_t{1} << 63;

struct unpacked {
    uint64_t fraction; // leading 1 in bit 63
    int exponent;      // t: the value is 1.fraction * 2^t
    bool negative;
};

// ---- Machine words ----

inline uint32_t load32(const unsigned char *p, int byte_order) {
    uint32_t v;
    memcpy(&v, p, 4);
    return byte_order == local_byte_order ? v : __builtin_bswap32(v);
}

inline void store32(unsigned char *p, int byte_order, uint32_t v) {
    if (byte_order != local_byte_order)
        v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

inline uint64_t load64(const unsigned char *p, int byte_order) {
    uint64_t v;
    memcpy(&v, p, 8);
    return byte_order == local_byte_order ? v : __builtin_bswap64(v);
}

inline void store64(unsigned char *p, int byte_order, uint64_t v) {
    if (byte_order != local_byte_order)
        v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// VAX values are 16-bit words, each least significant byte first, the most
// significant word first. The exchange is its own inverse.
inline uint32_t vax_words32(uint32_t v) {
    return (v << 16) | (v >> 16);
}

inline uint64_t vax_words64(uint64_t v) {
    uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
    return (uint64_t{vax_words32(lo)} << 32) | vax_words32(hi);
}

// ---- Formats ----
// decode: true with the value, false for zero (after a note where the
// value is lost). encode: writes every byte of the item.

struct ieee_double {
    static constexpr int size = 8;
    static bool decode(const unsigned char *p, int byte_order, unpacked &u) {
        uint64_t v = load64(p, byte_order);
        int e = static_cast<int>(v >> 52) & 0x7FF;
        if (e == 0)
            return false;
        if (e == 0x7FF) [[unlikely]] {
            ERROR_note(note_source, __LINE__, "IEEE Infinity and NaN not supported");
            return false;
        }
        u.negative = (v >> 63) != 0;
        u.exponent = e - 1023;
        u.fraction = (v << 11) | top_bit;
        return true;
    }
    static void encode(unsigned char *p, int byte_order, const unpacked &u) {
        if (u.exponent < -1022 || u.exponent > 1022) [[unlikely]] {
            ERROR_note(note_source, __LINE__, overflow_note, u.exponent);
            memset(p, 0, size);
            return;
        }
        uint64_t v = (uint64_t{u.negative} << 63) | (uint64_t(u.exponent + 1023) << 52) |
                     ((u.fraction << 1) >> 12);
        store64(p, byte_order, v);
    }
};

struct ieee_single {
    static constexpr int size = 4;
    static bool decode(const unsigned char *p, int byte_order, unpacked &u) {
        uint32_t v = load32(p, byte_order);
        int e = static_cast<int>(v >> 23) & 0xFF;
        if (e == 0)
            return false;
        if (e == 0xFF) [[unlikely]] {
            ERROR_note(note_source, __LINE__, "IEEE Infinity and NaN not supported");
            return false;
        }
        u.negative = (v >> 31) != 0;
        u.exponent = e - 127;
        u.fraction = (uint64_t{v} << 40) | top_bit;
        return true;
    }
    static void encode(unsigned char *p, int byte_order, const unpacked &u) {
        if (u.exponent < -126 || u.exponent > 126) [[unlikely]] {
            ERROR_note(note_source, __LINE__, overflow_note, u.exponent);
            memset(p, 0, size);
            return;
        }
        uint32_t v = (uint32_t{u.negative} << 31) | (uint32_t(u.exponent + 127) << 23) |
                     static_cast<uint32_t>((u.fraction << 1) >> 41);
        store32(p, byte_order, v);
    }
};

// VAX values are 0.1f * 2^(e - 128), that is 1.f * 2^(e - 129).
struct vax_double {
    static constexpr int size = 8;
    static bool decode(const unsigned char *p, int, unpacked &u) {
        uint64_t v = vax_words64(load64(p, MACH_LITTLE_ENDIAN));
        int e = static_cast<int>(v >> 55) & 0xFF;
        bool negative = (v >> 63) != 0;
        if (e == 0) {
            if (negative) [[unlikely]]
                ERROR_note(note_source, __LINE__, "Invalid VAX D number - reserved operand");
            return false;
        }
        u.negative = negative;
        u.exponent = e - 129;
        u.fraction = (v << 8) | top_bit;
        return true;
    }
    static void encode(unsigned char *p, int, const unpacked &u) {
        int e = u.exponent + 129;
        if (e > 255 || e < 1) [[unlikely]] {
            if (e > 255)
                ERROR_note(note_source, __LINE__, overflow_note, e);
            memset(p, 0, size);
            return;
        }
        uint64_t v = (uint64_t{u.negative} << 63) | (uint64_t(e) << 55) | ((u.fraction << 1) >> 9);
        store64(p, MACH_LITTLE_ENDIAN, vax_words64(v));
    }
};

struct vax_single {
    static constexpr int size = 4;
    static bool decode(const unsigned char *p, int, unpacked &u) {
        uint32_t v = vax_words32(load32(p, MACH_LITTLE_ENDIAN));
        int e = static_cast<int>(v >> 23) & 0xFF;
        if (e == 0)
            return false;
        u.negative = (v >> 31) != 0;
        u.exponent = e - 129;
        u.fraction = (uint64_t{v} << 40) | top_bit;
        return true;
    }
    static void encode(unsigned char *p, int, const unpacked &u) {
        int e = u.exponent + 129;
        if (e > 255 || e < 1) [[unlikely]] {
            ERROR_note(note_source, __LINE__, overflow_note, e);
            memset(p, 0, size);
            return;
        }
        uint32_t v = (uint32_t{u.negative} << 31) | (uint32_t(e) << 23) |
                     static_cast<uint32_t>((u.fraction << 1) >> 41);
        store32(p, MACH_LITTLE_ENDIAN, vax_words32(v));
    }
};

// IBM values are 0.f * 16^(E - 64), most significant byte first. The input
// fraction need not be normalised: every leading zero bit is shifted out,
// and a fraction of all zeros is zero.
struct ibm_double {
    static constexpr int size = 8;
    static constexpr uint64_t fraction_mask = (uint64_t{1} << 56) - 1;
    static bool decode(const unsigned char *p, int, unpacked &u) {
        uint64_t v = load64(p, MACH_BIG_ENDIAN);
        int e = static_cast<int>(v >> 56) & 0x7F;
        uint64_t fraction = v & fraction_mask;
        if (fraction == 0 || (e == 0 && (fraction >> 48) == 0))
            return false;
        int leading = __builtin_clzll(fraction); // 8 to 63
        u.negative = (v >> 63) != 0;
        u.exponent = 4 * (e - 64) - 1 - (leading - 8);
        u.fraction = fraction << leading;
        return true;
    }
    static void encode(unsigned char *p, int, const unpacked &u) {
        // The smallest k with 1.f * 2^t < 16^k: 4k >= t + 1.
        int k = (u.exponent + 4) >> 2;
        int e = k + 64;
        if (e < 1 || e > 127) [[unlikely]] {
            ERROR_note(note_source, __LINE__, overflow_note, e);
            memset(p, 0, size);
            return;
        }
        int zeros = 4 * k - u.exponent - 1; // 0 to 3 leading zero bits in the first digit
        uint64_t v =
            (uint64_t{u.negative} << 63) | (uint64_t(e) << 56) | (u.fraction >> (8 + zeros));
        store64(p, MACH_BIG_ENDIAN, v);
    }
};

struct ibm_single {
    static constexpr int size = 4;
    static bool decode(const unsigned char *p, int, unpacked &u) {
        uint32_t v = load32(p, MACH_BIG_ENDIAN);
        int e = static_cast<int>(v >> 24) & 0x7F;
        uint32_t fraction = v & 0xFFFFFF;
        if (fraction == 0 || (e == 0 && (fraction >> 16) == 0))
            return false;
        int leading = __builtin_clz(fraction); // 8 to 31
        u.negative = (v >> 31) != 0;
        u.exponent = 4 * (e - 64) - 1 - (leading - 8);
        u.fraction = uint64_t{fraction << leading} << 32;
        return true;
    }
    static void encode(unsigned char *p, int, const unpacked &u) {
        int k = (u.exponent + 4) >> 2;
        int e = k + 64;
        if (e < 1 || e > 127) [[unlikely]] {
            ERROR_note(note_source, __LINE__, overflow_note, e);
            memset(p, 0, size);
            return;
        }
        int zeros = 4 * k - u.exponent - 1;
        uint32_t v = (uint32_t{u.negative} << 31) | (uint32_t(e) << 24) |
                     static_cast<uint32_t>(u.fraction >> (40 + zeros));
        store32(p, MACH_BIG_ENDIAN, v);
    }
};

// ---- Loops ----

using loop_fn = void (*)(int count, unsigned char *p, int source_order, int destination_order);

// ---- Direct paths ----
// The common case of reading foreign data, a normalised value well inside
// the destination's range, done directly on 32-bit halves (this machine has
// no 64-bit registers). A path answers false for every other item, which
// then takes the general decode and encode; the result is the same.

inline uint32_t load_word(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store_word(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}

// An IEEE double from its high and low halves, in the given byte order.
inline void store_ieee_double(unsigned char *p, int byte_order, uint32_t hi, uint32_t lo) {
    if (byte_order == local_byte_order) {
        store_word(p, lo);
        store_word(p + 4, hi);
    } else {
        store_word(p, __builtin_bswap32(hi));
        store_word(p + 4, __builtin_bswap32(lo));
    }
}

// Leading zero bits of a non-zero hexadecimal digit (a table is cheaper
// than a bit scan on some processors).
constexpr unsigned char digit_zeros[16] = {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

template <class From, class To> struct direct {
    static constexpr bool exists = false;
    static bool apply(unsigned char *, int) { return false; }
};

// VAX D to IEEE double: the exponent field moves down 3 bits with the
// fraction (55 to 52 bits, truncated) and gains 1023 - 129 = 894.
template <> struct direct<vax_double, ieee_double> {
    static constexpr bool exists = true;
    static bool apply(unsigned char *p, int destination_order) {
        uint32_t hi = vax_words32(load_word(p)), lo = vax_words32(load_word(p + 4));
        if ((hi & 0x7F800000u) == 0)
            return false;
        uint32_t sign = hi & 0x80000000u, magnitude = hi & 0x7FFFFFFFu;
        uint32_t out_lo = (lo >> 3) | (magnitude << 29);
        uint32_t out_hi = sign | ((magnitude >> 3) + (894u << 20));
        store_ieee_double(p, destination_order, out_hi, out_lo);
        return true;
    }
};

// IBM double to IEEE double: with k leading zero bits (0 to 3) in the first
// hexadecimal digit, the exponent field is 4E + 766 - k, always in range.
template <> struct direct<ibm_double, ieee_double> {
    static constexpr bool exists = true;
    static bool apply(unsigned char *p, int destination_order) {
        uint32_t hi = __builtin_bswap32(load_word(p)), lo = __builtin_bswap32(load_word(p + 4));
        if ((hi & 0x00F00000u) == 0) // first digit 0: zero or not normalised
            return false;
        int zeros = digit_zeros[(hi >> 20) & 0xF];
        uint32_t exponent = ((hi >> 24) & 0x7F) * 4 + 766 - zeros;
        // The fraction moved up until its leading 1 is bit 23 of the high half...
        uint32_t f_hi = ((hi & 0x00FFFFFFu) << zeros) | ((lo >> 1) >> (31 - zeros));
        uint32_t f_lo = lo << zeros;
        // ...then down 3 bits to the 52-bit field; the leading 1 drops out.
        uint32_t out_lo = (f_lo >> 3) | (f_hi << 29);
        uint32_t out_hi = (hi & 0x80000000u) | (exponent << 20) | ((f_hi >> 3) & 0x000FFFFFu);
        store_ieee_double(p, destination_order, out_hi, out_lo);
        return true;
    }
};

// VAX F to IEEE single: the exponent field loses 2; VAX exponents 1 and 2
// lie below the IEEE range.
template <> struct direct<vax_single, ieee_single> {
    static constexpr bool exists = true;
    static bool apply(unsigned char *p, int destination_order) {
        uint32_t v = vax_words32(load_word(p));
        if ((v & 0x7F800000u) < (3u << 23))
            return false;
        store32(p, destination_order, v - (2u << 23));
        return true;
    }
};

// IBM single to IEEE single: the exponent field is 4E - 130 - k.
template <> struct direct<ibm_single, ieee_single> {
    static constexpr bool exists = true;
    static bool apply(unsigned char *p, int destination_order) {
        uint32_t v = __builtin_bswap32(load_word(p));
        if ((v & 0x00F00000u) == 0)
            return false;
        int zeros = digit_zeros[(v >> 20) & 0xF];
        int exponent = static_cast<int>((v >> 24) & 0x7F) * 4 - 130 - zeros;
        if (exponent < 1 || exponent > 253)
            return false;
        uint32_t fraction = ((v & 0x00FFFFFFu) << zeros) & 0x007FFFFFu;
        store32(p, destination_order,
                (v & 0x80000000u) | (static_cast<uint32_t>(exponent) << 23) | fraction);
        return true;
    }
};

// One item through the general decode and encode.
template <class From, class To, int destination_order>
__attribute__((noinline)) void convert_one(unsigned char *p, int source_order) {
    unpacked u;
    if (From::decode(p, source_order, u))
        To::encode(p, destination_order, u);
    else
        memset(p, 0, From::size);
}

// The destination byte order is a constant inside the loop; the general
// path stays out of line so that the direct path keeps its registers.
template <class From, class To, int destination_order>
void convert_items(int count, unsigned char *p, int source_order) {
    static_assert(From::size == To::size);
    unsigned char *end = p + count * From::size;
    for (; p < end; p += From::size) {
        if constexpr (direct<From, To>::exists)
            if (direct<From, To>::apply(p, destination_order)) [[likely]]
                continue;
        convert_one<From, To, destination_order>(p, source_order);
    }
}

template <class From, class To>
void convert_loop(int count, unsigned char *p, int source_order, int destination_order) {
    if (destination_order == local_byte_order)
        convert_items<From, To, local_byte_order>(count, p, source_order);
    else
        convert_items<From, To, !local_byte_order>(count, p, source_order);
}

template <int size> void reverse_loop(int count, unsigned char *p) {
    for (int i = 0; i < count; ++i, p += size) {
        if constexpr (size == 8)
            store64(p, !local_byte_order, load64(p, local_byte_order));
        else
            store32(p, !local_byte_order, load32(p, local_byte_order));
    }
}

// Rows: source MACH_IEEE, MACH_VAX, MACH_IBM; columns: destination.
constexpr loop_fn double_loops[3][3] = {
    {nullptr, convert_loop<ieee_double, vax_double>, convert_loop<ieee_double, ibm_double>},
    {convert_loop<vax_double, ieee_double>, nullptr, convert_loop<vax_double, ibm_double>},
    {convert_loop<ibm_double, ieee_double>, convert_loop<ibm_double, vax_double>, nullptr},
};

constexpr loop_fn float_loops[3][3] = {
    {nullptr, convert_loop<ieee_single, vax_single>, convert_loop<ieee_single, ibm_single>},
    {convert_loop<vax_single, ieee_single>, nullptr, convert_loop<vax_single, ibm_single>},
    {convert_loop<ibm_single, ieee_single>, convert_loop<ibm_single, vax_single>, nullptr},
};

bool known(int representation) {
    return representation >= 0 && representation <= 2;
}

// A representation number outside the table: every item becomes zero after
// its note.
template <int size>
void unknown_loop(int count, unsigned char *p, int source_rep, int destination_rep,
                  int source_order, const char *type) {
    for (int i = 0; i < count; ++i, p += size) {
        bool value = false;
        unpacked u;
        if (!known(source_rep))
            ERROR_note(note_source, __LINE__, "Unknown %s representation %d", type, source_rep);
        else if constexpr (size == 8)
            value = source_rep == MACH_IEEE  ? ieee_double::decode(p, source_order, u)
                    : source_rep == MACH_VAX ? vax_double::decode(p, source_order, u)
                                             : ibm_double::decode(p, source_order, u);
        else
            value = source_rep == MACH_IEEE  ? ieee_single::decode(p, source_order, u)
                    : source_rep == MACH_VAX ? vax_single::decode(p, source_order, u)
                                             : ibm_single::decode(p, source_order, u);
        if (value)
            ERROR_note(note_source, __LINE__, "Unknown output %s representation %d", type,
                       destination_rep);
        memset(p, 0, size);
    }
}

template <int size>
void convert_array(int count, void *buffer, int source_rep, int destination_rep,
                   const loop_fn (&loops)[3][3], const char *type) {
    const int source_order = mach_current.source.byte_order;
    const int destination_order = mach_current.destination.byte_order;
    unsigned char *p = static_cast<unsigned char *>(buffer);
    if (source_rep == destination_rep) {
        if (source_order != destination_order)
            reverse_loop<size>(count, p);
        return;
    }
    if (known(source_rep) && known(destination_rep))
        loops[source_rep][destination_rep](count, p, source_order, destination_order);
    else
        unknown_loop<size>(count, p, source_rep, destination_rep, source_order, type);
}

} // namespace

extern "C" void MACH_convert_doubles(int count, void *buffer) {
    convert_array<8>(count, buffer, mach_current.source.double_rep,
                     mach_current.destination.double_rep, double_loops, "double");
}

extern "C" void MACH_convert_double(double *item) {
    MACH_convert_doubles(1, item);
}

extern "C" void MACH_convert_floats(int count, void *buffer) {
    convert_array<4>(count, buffer, mach_current.source.float_rep,
                     mach_current.destination.float_rep, float_loops, "float");
}

extern "C" void MACH_convert_float(float *item) {
    MACH_convert_floats(1, item);
}
