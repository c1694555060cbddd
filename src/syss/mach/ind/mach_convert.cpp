// The current conversion and the converters of characters and integers.
#include "syss/mach.h"

#include "mach_conversion.h"

#include <cstdint>
#include <cstring>

// Converts characters, shorts and ints in place between the two machine forms held in this
// variable. MACH_set_conversion stores both sides, and the converters then compare only the
// property they need: the character set for text, the byte order for integers. Where that property
// is equal on both sides the buffer is not touched. Since the state is shared, a new conversion
// affects all later calls, including those of the floating-point converters.
mach_conversion mach_current;

namespace {

// ASCII to EBCDIC: code page 500 for 0x00 to 0x7F except that the vertical
// bar becomes 0x6A; the bytes 0x80 to 0xFF fill the remaining values.
constexpr unsigned char ascii_to_ebcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x07,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x15, 0x06, 0x17, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x09, 0x0A, 0x1B,
    0x30, 0x31, 0x1A, 0x33, 0x34, 0x35, 0x36, 0x08, 0x38, 0x39, 0x3A, 0x3B, 0x04, 0x14, 0x3E, 0xE1,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x80, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,
    0x9F, 0xA0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xDA, 0xDB,
    0xDC, 0xDD, 0xDE, 0xDF, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// Wraps the array because a function cannot return a plain array, and invert must return one.
struct byte_table {
    unsigned char value[256];
};

// EBCDIC to ASCII: the inverse permutation, built at compile time.
constexpr byte_table invert(const unsigned char (&forward)[256]) {
    byte_table inverse{};
    for (int i = 0; i < 256; ++i)
        inverse.value[forward[i]] = static_cast<unsigned char>(i);
    return inverse;
}

constexpr byte_table ebcdic_to_ascii = invert(ascii_to_ebcdic);

// 256 entries without a duplicate must cover all 256 byte values, so looking for repeats is
// enough.
constexpr bool is_permutation(const unsigned char (&table)[256]) {
    bool seen[256] = {};
    for (unsigned char v : table) {
        if (seen[v])
            return false;
        seen[v] = true;
    }
    return true;
}

// Stops the build if an edit of the table breaks it, since text could then no longer be converted
// there and back without loss.
static_assert(is_permutation(ascii_to_ebcdic), "the character table must be a permutation");

// Returns null when both sides use the same character set, which callers take as nothing to do.
// Otherwise the destination alone decides the direction.
const unsigned char *char_table() {
    if (mach_current.source.char_set == mach_current.destination.char_set)
        return nullptr;
    return mach_current.destination.char_set == MACH_EBCDIC ? ascii_to_ebcdic
                                                            : ebcdic_to_ascii.value;
}

bool swaps_bytes() {
    return mach_current.source.byte_order != mach_current.destination.byte_order;
}

mach_side side_of(const MACH_representation *r) {
    return {r->byte_order, r->float_rep, r->double_rep, r->char_set};
}

} // namespace

// Both pointers must be valid. The fields are copied, so the caller's structures may change or go
// away afterwards. The result is true if at least one property differs, that is, if some kind of
// data may need converting.
extern "C" bool MACH_set_conversion(const MACH_representation *source,
                                    const MACH_representation *destination) {
    mach_current.source = side_of(source);
    mach_current.destination = side_of(destination);
    const mach_side &s = mach_current.source;
    const mach_side &d = mach_current.destination;
    return s.byte_order != d.byte_order || s.float_rep != d.float_rep ||
           s.double_rep != d.double_rep || s.char_set != d.char_set;
}

// Writes the four conversion properties only; other members of the caller's structures keep their
// values.
extern "C" void MACH_get_conversion(MACH_representation *source, MACH_representation *destination) {
    const mach_side &s = mach_current.source;
    const mach_side &d = mach_current.destination;
    source->byte_order = s.byte_order;
    source->float_rep = s.float_rep;
    source->double_rep = s.double_rep;
    source->char_set = s.char_set;
    destination->byte_order = d.byte_order;
    destination->float_rep = d.float_rep;
    destination->double_rep = d.double_rep;
    destination->char_set = d.char_set;
}

extern "C" void MACH_convert_char(char *c) {
    MACH_convert_chars(1, c);
}

// A count of 0 or less changes nothing.
extern "C" void MACH_convert_chars(int count, char *bytes) {
    const unsigned char *table = char_table();
    if (!table)
        return;
    // Bytes are read as unsigned, because a plain char of 0x80 or more may be negative and would
    // index before the table.
    unsigned char *p = reinterpret_cast<unsigned char *>(bytes);
    for (int i = 0; i < count; ++i)
        p[i] = table[p[i]];
}

// The text must end in a zero byte. The table maps 0 to 0 and no other byte to 0, so the length
// stays the same and the loop stops at the original terminator.
extern "C" void MACH_convert_string(char *text) {
    const unsigned char *table = char_table();
    if (!table)
        return;
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p)
        *p = table[*p];
}

extern "C" void MACH_convert_short(short *item) {
    MACH_convert_shorts(1, item);
}

// Reverses the two bytes of each item, 0x1234 becoming 0x3412; a second call with the same
// conversion restores the data.
extern "C" void MACH_convert_shorts(int count, void *buffer) {
    if (!swaps_bytes())
        return;
    unsigned char *p = static_cast<unsigned char *>(buffer);
    for (int i = 0; i < count; ++i, p += 2) {
        uint16_t v;
        // Copying through a local lets the buffer have any alignment, as data read from a file may
        // have.
        memcpy(&v, p, 2);
        v = __builtin_bswap16(v);
        memcpy(p, &v, 2);
    }
}

extern "C" void MACH_convert_int(int *item) {
    MACH_convert_ints(1, item);
}

// Works like MACH_convert_shorts on items of four bytes: 0x12345678 becomes 0x78563412.
extern "C" void MACH_convert_ints(int count, void *buffer) {
    if (!swaps_bytes())
        return;
    unsigned char *p = static_cast<unsigned char *>(buffer);
    for (int i = 0; i < count; ++i, p += 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        v = __builtin_bswap32(v);
        memcpy(p, &v, 4);
    }
}

// Converts nothing. If the module is not yet initialised, this sets it up and thereby makes the
// current conversion local to local.
extern "C" void MACH_convert_dummy(void) {
    MACH_init_module();
}
