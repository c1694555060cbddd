// Conversion of binary data between machine representations. The expected
// bit patterns are worked out by hand from the formats:
//   IEEE double  s | e:11 (bias 1023) | f:52, value 1.f * 2^(e - 1023)
//   IEEE single  s | e:8 (bias 127) | f:23
//   VAX D / F    s | e:8 | f:55 / f:23, value 0.1f * 2^(e - 128), stored as
//                16-bit words, low byte first, most significant word first
//   IBM          s | E:7 | f:56 / f:24, value 0.f * 16^(E - 64), big-endian
#include "syss/mach.h"

#include "syss/error.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the bytes of a hex dump. The blank in the format skips any white space and %2x takes at
// most two digits, so the spacing is free: "00" directly followed by "7F", as adjacent string
// literals give it, still makes two bytes. %n reports how far to move on and is not counted in the
// result of sscanf, hence the test for 1. The loop ends at the end of the text or at the first
// character that is not a hex digit.
Bytes hex(const char *text) {
    Bytes out;
    unsigned v;
    int n;
    while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<uint8_t>(v));
        text += n;
    }
    return out;
}

// Byte vectors are compared through this text so that a failure prints both sides in hex. Each
// byte adds two digits and a blank, so part needs four characters with the terminating zero.
std::string show(const Bytes &b) {
    std::string s;
    char part[4];
    for (uint8_t x : b) {
        std::snprintf(part, sizeof part, "%02X ", x);
        s += part;
    }
    return s;
}

// Big-endian bytes of a value of this (little-endian IEEE) machine.
template <typename T> Bytes be(T value) {
    // The copy holds the bytes in memory order, lowest first; reading it backwards puts the sign
    // and exponent in front. 1.0 gives 3F F0 00 00 00 00 00 00.
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return Bytes(b.rbegin(), b.rend());
}

// The numbers are byte_order, float_rep, double_rep and char_set, in that order. Byte order 0 is
// big-endian and 1 little-endian; a floating-point format is 0 for IEEE, 1 for VAX and 2 for IBM;
// the character set is 0 for ASCII and 1 for EBCDIC.
const MACH_representation IEEE_BE = {0, 0, 0, 0, "UNX "};
const MACH_representation IEEE_LE = {1, 0, 0, 0, "ULT "};
const MACH_representation VAX = {1, 1, 1, 0, "DEC "};
const MACH_representation IBM = {0, 2, 2, 1, "IBM "};

// Filled by capture_note in the order in which the converter reports. It is shared by all tests of
// the fixture, so whoever expects an exact list has to clear it before the run.
std::vector<std::string> notes;

// Takes the place of the normal note output while a fixture test runs. The int argument is dropped
// so that the expected texts do not depend on it; the file name stays as a prefix, which note()
// rebuilds. Text beyond 511 characters would be cut.
void capture_note(const char *file, int, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    notes.push_back(std::string(file) + ": " + text);
}

// The conversion and the note handler are state of the whole process, not of a test. SetUp starts
// the modules and then puts the handler in place, and TearDown undoes both settings, so no test
// inherits the conversion of the one before.
class MachConvert : public ::testing::Test {
protected:
    void SetUp() override {
        ERROR_init_module_no_log_file();
        MACH_init_module();
        ERROR_set_note_handler(capture_note);
        notes.clear();
    }
    void TearDown() override {
        ERROR_cancel_note_handler();
        // The same entry as source and destination means that nothing is converted. Entry 15 is
        // the one for this machine.
        MACH_set_conversion(&MACH_representations[15], &MACH_representations[15]);
    }
};

// Converts the first eight bytes of data in place and returns them; the caller's vector is
// untouched because data comes by value. The double is only a container for the bit pattern and
// may hold a VAX or IBM number, so its value has no meaning here. memcpy moves the bits without
// regard to alignment or type.
Bytes run_double(const MACH_representation &from, const MACH_representation &to, Bytes data) {
    MACH_set_conversion(&from, &to);
    double item;
    std::memcpy(&item, data.data(), 8);
    MACH_convert_double(&item);
    std::memcpy(data.data(), &item, 8);
    return data;
}

// The same for four bytes. Both functions have one signature so that check can take either of
// them.
Bytes run_float(const MACH_representation &from, const MACH_representation &to, Bytes data) {
    MACH_set_conversion(&from, &to);
    float item;
    std::memcpy(&item, data.data(), 4);
    MACH_convert_float(&item);
    std::memcpy(data.data(), &item, 4);
    return data;
}

// Builds an entry as capture_note stores it: file name, colon, blank, text.
std::string note(const char *text) {
    return std::string("mach_convert: ") + text;
}
// The number in the message is the exponent the destination would need: biased for VAX and IBM,
// unbiased for IEEE. 2^127 is 0.5 * 2^128, so VAX needs 128 + 128 = 256; 2^252 is 1/16 * 16^64, so
// IBM needs 64 + 64 = 128; 2^248 to an IEEE single reports 248 itself. The same text serves for
// exponents that are too small, and unlike the other notes it ends with a newline.
std::string overflow(int exponent) {
    return note("Floating point conversion overflow - exponent ") + std::to_string(exponent) + "\n";
}

// One conversion with its exact result. The notes member lists what the forward run must report,
// in order; an empty list demands silence. Failing conversions are expected to leave zero in the
// item.
struct Case {
    const char *what;
    const MACH_representation *from, *to;
    Bytes input, expected;
    std::vector<std::string> notes;
    bool both_ways; // the value is exact in both formats: the way back gives the input
};

// Runs each case forward and, where both_ways is set, feeds the expected bytes back with source
// and destination exchanged. The checks are EXPECT, not ASSERT, so one bad case does not hide the
// following ones; the trace names the case.
void check(const std::vector<Case> &cases,
           Bytes (*run)(const MACH_representation &, const MACH_representation &, Bytes)) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the notes of earlier cases would be counted against this one.
        notes.clear();
        EXPECT_EQ(show(run(*c.from, *c.to, c.input)), show(c.expected));
        EXPECT_EQ(notes, c.notes);
        if (c.both_ways) {
            notes.clear();
            EXPECT_EQ(show(run(*c.to, *c.from, c.expected)), show(c.input)) << "way back";
            // A value that is exact in both formats has no reason for a note on the way back,
            // whatever the forward list says.
            EXPECT_TRUE(notes.empty());
        }
    }
}

// The result both of true zeros and of values the destination cannot hold; only the notes tell the
// two apart.
const Bytes zero8 = hex("00 00 00 00 00 00 00 00");
const Bytes zero4 = hex("00 00 00 00");

} // namespace

// Goes along the edges of each format: the smallest and largest exponent that fits, the next one
// beyond it, and the patterns with a special meaning. A change in the rounding, range or zero
// rules of the double converter shows up here.
TEST_F(MachConvert, DoubleBitPatterns) {
    // Example for VAX: -0.75 is -1.1b * 2^-1, or -0.11b * 2^0, so e = 128 and the leading word is
    // 1 10000000 1000000 = C040, stored as 40 C0. Example for IBM: pi is 0.3243F6A8885A3 (hex) *
    // 16^1, so E = 65 and the bytes start with 41 32 43. An IBM fraction whose first digit is 0 is
    // normalised on reading: 42 01 is 1/256 * 16^2 = 1.0.
    const std::vector<Case> cases = {
        // IEEE byte orders.
        {"1.0 big to little",
         &IEEE_BE,
         &IEEE_LE,
         hex("3F F0 00 00 00 00 00 00"),
         hex("00 00 00 00 00 00 F0 3F"),
         {},
         true},
        {"pi big to little",
         &IEEE_BE,
         &IEEE_LE,
         hex("40 09 21 FB 54 44 2D 18"),
         hex("18 2D 44 54 FB 21 09 40"),
         {},
         true},
        // IEEE and VAX D: exponent + 2, 52 fraction bits shifted up by 3.
        {"1.0 to VAX D",
         &IEEE_BE,
         &VAX,
         hex("3F F0 00 00 00 00 00 00"),
         hex("80 40 00 00 00 00 00 00"),
         {},
         true},
        {"pi to VAX D",
         &IEEE_BE,
         &VAX,
         hex("40 09 21 FB 54 44 2D 18"),
         hex("49 41 DA 0F 21 A2 C0 68"),
         {},
         true},
        {"-0.75 to VAX D",
         &IEEE_BE,
         &VAX,
         hex("BF E8 00 00 00 00 00 00"),
         hex("40 C0 00 00 00 00 00 00"),
         {},
         true},
        {"2^-128, smallest VAX exponent",
         &IEEE_BE,
         &VAX,
         hex("37 F0 00 00 00 00 00 00"),
         hex("80 00 00 00 00 00 00 00"),
         {},
         true},
        {"2^126, largest VAX exponent",
         &IEEE_BE,
         &VAX,
         hex("47 D0 00 00 00 00 00 00"),
         hex("80 7F 00 00 00 00 00 00"),
         {},
         true},
        {"2^-129 below VAX D: zero, no note",
         &IEEE_BE,
         &VAX,
         hex("37 E0 00 00 00 00 00 00"),
         zero8,
         {},
         false},
        {"1e-300 to VAX D: zero, no note", &IEEE_BE, &VAX, be(1.0e-300), zero8, {}, false},
        {"1e300 to VAX D: overflow", &IEEE_BE, &VAX, be(1.0e300), zero8, {overflow(1125)}, false},
        {"2^127 to VAX D: overflow",
         &IEEE_BE,
         &VAX,
         hex("47 E0 00 00 00 00 00 00"),
         zero8,
         {overflow(256)},
         false},
        {"infinity to VAX D",
         &IEEE_BE,
         &VAX,
         hex("7F F0 00 00 00 00 00 00"),
         zero8,
         {note("IEEE Infinity and NaN not supported")},
         false},
        {"NaN to IBM",
         &IEEE_BE,
         &IBM,
         hex("FF F8 00 00 00 00 00 01"),
         zero8,
         {note("IEEE Infinity and NaN not supported")},
         false},
        {"negative zero", &IEEE_BE, &VAX, hex("80 00 00 00 00 00 00 00"), zero8, {}, false},
        {"denormal", &IEEE_BE, &IBM, hex("00 0F FF FF FF FF FF FF"), zero8, {}, false},
        // VAX D to IEEE: the lowest 3 fraction bits are cut off, not rounded.
        {"VAX D all fraction bits set",
         &VAX,
         &IEEE_BE,
         hex("FF 40 FF FF FF FF FF FF"),
         hex("3F FF FF FF FF FF FF FF"),
         {},
         false},
        {"VAX D 1.0 with 7/8 of an IEEE unit",
         &VAX,
         &IEEE_BE,
         hex("80 40 00 00 00 00 07 00"),
         hex("3F F0 00 00 00 00 00 00"),
         {},
         false},
        {"VAX D reserved operand",
         &VAX,
         &IEEE_BE,
         hex("00 80 00 00 00 00 00 00"),
         zero8,
         {note("Invalid VAX D number - reserved operand")},
         false},
        {"VAX D exponent 0, sign clear",
         &VAX,
         &IEEE_BE,
         hex("12 00 34 56 78 9A BC DE"),
         zero8,
         {},
         false},
        // IEEE and IBM.
        {"1.0 to IBM",
         &IEEE_BE,
         &IBM,
         hex("3F F0 00 00 00 00 00 00"),
         hex("41 10 00 00 00 00 00 00"),
         {},
         true},
        {"0.5 to IBM",
         &IEEE_BE,
         &IBM,
         hex("3F E0 00 00 00 00 00 00"),
         hex("40 80 00 00 00 00 00 00"),
         {},
         true},
        {"-2.0 to IBM",
         &IEEE_BE,
         &IBM,
         hex("C0 00 00 00 00 00 00 00"),
         hex("C1 20 00 00 00 00 00 00"),
         {},
         true},
        {"pi to IBM",
         &IEEE_BE,
         &IBM,
         hex("40 09 21 FB 54 44 2D 18"),
         hex("41 32 43 F6 A8 88 5A 30"),
         {},
         true},
        {"15.0 to IBM",
         &IEEE_BE,
         &IBM,
         hex("40 2E 00 00 00 00 00 00"),
         hex("41 F0 00 00 00 00 00 00"),
         {},
         true},
        {"2^-256, smallest IBM exponent 1",
         &IEEE_BE,
         &IBM,
         hex("2F F0 00 00 00 00 00 00"),
         hex("01 10 00 00 00 00 00 00"),
         {},
         true},
        {"2^-257 needs IBM exponent 0",
         &IEEE_BE,
         &IBM,
         hex("2F E0 00 00 00 00 00 00"),
         zero8,
         {overflow(0)},
         false},
        {"1e80 to IBM: overflow", &IEEE_BE, &IBM, be(1.0e80), zero8, {overflow(131)}, false},
        {"2^251 to IBM, largest exponent",
         &IEEE_BE,
         &IBM,
         hex("4F A0 00 00 00 00 00 00"),
         hex("7F 80 00 00 00 00 00 00"),
         {},
         true},
        {"2^252 to IBM: overflow",
         &IEEE_BE,
         &IBM,
         hex("4F B0 00 00 00 00 00 00"),
         zero8,
         {overflow(128)},
         false},
        // IBM to IEEE: 56 fraction bits cut to 52.
        {"IBM all fraction bits set",
         &IBM,
         &IEEE_BE,
         hex("41 FF FF FF FF FF FF FF"),
         hex("40 2F FF FF FF FF FF FF"),
         {},
         false},
        {"IBM exponent 0",
         &IBM,
         &IEEE_BE,
         hex("00 10 00 00 00 00 00 00"),
         hex("2F B0 00 00 00 00 00 00"),
         {},
         false},
        {"IBM exponent and first byte 0",
         &IBM,
         &IEEE_BE,
         hex("00 00 12 34 56 78 9A BC"),
         zero8,
         {},
         false},
        {"IBM fraction all zero", &IBM, &IEEE_BE, hex("41 00 00 00 00 00 00 00"), zero8, {}, false},
        {"IBM negative zero", &IBM, &IEEE_BE, hex("80 00 00 00 00 00 00 00"), zero8, {}, false},
        {"IBM first digit 0: 1.0",
         &IBM,
         &IEEE_BE,
         hex("42 01 00 00 00 00 00 00"),
         hex("3F F0 00 00 00 00 00 00"),
         {},
         false},
        {"IBM only the last bit: 16^-14 * 2^-56",
         &IBM,
         &IEEE_BE,
         hex("32 00 00 00 00 00 00 01"),
         hex("38 F0 00 00 00 00 00 00"),
         {},
         false},
        // VAX D and IBM.
        {"VAX D to IBM: 3 bits cut",
         &VAX,
         &IBM,
         hex("FF 40 FF FF FF FF FF FF"),
         hex("41 1F FF FF FF FF FF FF"),
         {},
         false},
        {"IBM to VAX D: 56 bits kept",
         &IBM,
         &VAX,
         hex("41 FF FF FF FF FF FF FF"),
         hex("7F 42 FF FF FF FF FF FF"),
         {},
         true},
        {"IBM 2^-256 below VAX D: zero, no note",
         &IBM,
         &VAX,
         hex("01 10 00 00 00 00 00 00"),
         zero8,
         {},
         false},
        {"IBM 2^248 above VAX D",
         &IBM,
         &VAX,
         hex("7F 10 00 00 00 00 00 00"),
         zero8,
         {overflow(377)},
         false},
    };
    check(cases, run_double);

    // Format codes outside 0 to 2, placed in double_rep only. The two values differ so that the
    // notes show which side was refused.
    const MACH_representation odd_in = {0, 0, 3, 0, "    "}, odd_out = {0, 0, 7, 0, "    "};
    // The last case pins an order of steps: a zero is finished before the destination format is
    // looked at, so it passes without a note even where the destination is unknown.
    const std::vector<Case> unknown = {
        {"unknown source",
         &odd_in,
         &IEEE_BE,
         hex("3F F0 00 00 00 00 00 00"),
         zero8,
         {note("Unknown double representation 3")},
         false},
        {"unknown destination",
         &IEEE_BE,
         &odd_out,
         hex("3F F0 00 00 00 00 00 00"),
         zero8,
         {note("Unknown output double representation 7")},
         false},
        {"unknown destination, zero value", &IEEE_BE, &odd_out, zero8, zero8, {}, false},
    };
    check(unknown, run_double);
}

// The single-precision rules are not a copy of the double ones. A value below the VAX F range is
// reported with its exponent, while one below VAX D turns into zero silently; the sign bit with
// exponent 0 is reported for VAX D but not for VAX F. Keep these differences when changing one of
// the two converters.
TEST_F(MachConvert, FloatBitPatterns) {
    // IEEE single to VAX F keeps the 23 fraction bits, adds 2 to the exponent field and stores the
    // two words low byte first: pi is 40490FDB, becomes 41490FDB and is stored as 49 41 DB 0F. IBM
    // holds pi as 3243F6 and drops the last digit, so the way back ends in D8 instead of DB.
    const std::vector<Case> cases = {
        {"1.0 big to little", &IEEE_BE, &IEEE_LE, hex("3F 80 00 00"), hex("00 00 80 3F"), {}, true},
        {"1.0 to VAX F", &IEEE_BE, &VAX, hex("3F 80 00 00"), hex("80 40 00 00"), {}, true},
        {"pi to VAX F", &IEEE_BE, &VAX, hex("40 49 0F DB"), hex("49 41 DB 0F"), {}, true},
        {"2^-126 to VAX F", &IEEE_BE, &VAX, hex("00 80 00 00"), hex("80 01 00 00"), {}, true},
        {"VAX F largest exponent",
         &VAX,
         &IEEE_BE,
         hex("80 7F 00 00"),
         hex("7E 80 00 00"),
         {},
         true},
        {"2^127 to VAX F: overflow",
         &IEEE_BE,
         &VAX,
         hex("7F 00 00 00"),
         zero4,
         {overflow(256)},
         false},
        {"VAX F exponent 1 below IEEE",
         &VAX,
         &IEEE_BE,
         hex("80 00 00 00"),
         zero4,
         {overflow(-128)},
         false},
        {"VAX F exponent 0, sign set: no note",
         &VAX,
         &IEEE_BE,
         hex("00 80 00 00"),
         zero4,
         {},
         false},
        {"infinity to VAX F",
         &IEEE_BE,
         &VAX,
         hex("7F 80 00 00"),
         zero4,
         {note("IEEE Infinity and NaN not supported")},
         false},
        {"NaN to IBM",
         &IEEE_BE,
         &IBM,
         hex("7F C0 00 00"),
         zero4,
         {note("IEEE Infinity and NaN not supported")},
         false},
        {"denormal and negative zero", &IEEE_BE, &VAX, hex("80 00 00 01"), zero4, {}, false},
        // IBM single keeps 21 to 24 bits: truncation shows.
        {"1.0 to IBM", &IEEE_BE, &IBM, hex("3F 80 00 00"), hex("41 10 00 00"), {}, true},
        {"-0.5 to IBM", &IEEE_BE, &IBM, hex("BF 00 00 00"), hex("C0 80 00 00"), {}, true},
        {"pi to IBM, cut", &IEEE_BE, &IBM, hex("40 49 0F DB"), hex("41 32 43 F6"), {}, false},
        {"IBM pi to IEEE", &IBM, &IEEE_BE, hex("41 32 43 F6"), hex("40 49 0F D8"), {}, true},
        {"just below 2 to IBM, cut",
         &IEEE_BE,
         &IBM,
         hex("3F FF FF FF"),
         hex("41 1F FF FF"),
         {},
         false},
        {"IBM all fraction bits set",
         &IBM,
         &IEEE_BE,
         hex("41 FF FF FF"),
         hex("41 7F FF FF"),
         {},
         true},
        {"IBM first digit 0: 1.0",
         &IBM,
         &IEEE_BE,
         hex("42 01 00 00"),
         hex("3F 80 00 00"),
         {},
         false},
        {"IBM fraction all zero", &IBM, &IEEE_BE, hex("41 00 00 00"), zero4, {}, false},
        {"IBM exponent and first byte 0", &IBM, &IEEE_BE, hex("00 00 FF FF"), zero4, {}, false},
        {"IBM 2^248 above IEEE", &IBM, &IEEE_BE, hex("7F 10 00 00"), zero4, {overflow(248)}, false},
        {"IBM 2^-256 below IEEE",
         &IBM,
         &IEEE_BE,
         hex("01 10 00 00"),
         zero4,
         {overflow(-256)},
         false},
        {"IBM 2^-256 below VAX F", &IBM, &VAX, hex("01 10 00 00"), zero4, {overflow(-127)}, false},
        {"VAX F to IBM, cut", &VAX, &IBM, hex("FF 40 FF FF"), hex("41 1F FF FF"), {}, false},
        {"IBM to VAX F", &IBM, &VAX, hex("41 F0 00 00"), hex("70 42 00 00"), {}, true},
    };
    check(cases, run_float);

    // The odd codes now stand in float_rep. The -1 shows that a negative code is refused too and
    // printed with its sign.
    const MACH_representation odd_in = {0, 5, 0, 0, "    "}, odd_out = {0, -1, 0, 0, "    "};
    const std::vector<Case> unknown = {
        {"unknown source",
         &odd_in,
         &IEEE_BE,
         hex("3F 80 00 00"),
         zero4,
         {note("Unknown float representation 5")},
         false},
        {"unknown destination",
         &IEEE_BE,
         &odd_out,
         hex("3F 80 00 00"),
         zero4,
         {note("Unknown output float representation -1")},
         false},
    };
    check(unknown, run_float);
}

// MACH_set_conversion answers whether the two representations differ, and MACH_get_conversion
// hands back what was set.
TEST_F(MachConvert, SettingAndAskingTheConversion) {
    const MACH_representation &local = MACH_representations[15];
    EXPECT_FALSE(MACH_set_conversion(&local, &local));
    EXPECT_TRUE(MACH_set_conversion(&local, &MACH_representations[4])); // byte orders
    // Two different entries can describe the same formats; the answer depends on the formats and
    // not on which entries are named.
    EXPECT_FALSE(MACH_set_conversion(&MACH_representations[1], &MACH_representations[4]));
    EXPECT_TRUE(MACH_set_conversion(&MACH_representations[4], &MACH_representations[9]));
    EXPECT_TRUE(MACH_set_conversion(&MACH_representations[9], &MACH_representations[10]));
    // VAX doubles beside IEEE singles: a mixed representation that is not taken from the table,
    // passed to show that the double format counts by itself.
    const MACH_representation only_double = {1, 0, 1, 0, "    "};
    EXPECT_TRUE(MACH_set_conversion(&local, &only_double));

    MACH_set_conversion(&MACH_representations[2], &MACH_representations[10]);
    // The nines lie outside the valid codes, so each field that is not written would be noticed.
    // The tags are different from those in the table for the opposite reason: they must survive
    // the call.
    MACH_representation source = {9, 9, 9, 9, "keep"}, destination = {9, 9, 9, 9, "mine"};
    MACH_get_conversion(&source, &destination);
    EXPECT_EQ(source.byte_order, 1);
    EXPECT_EQ(source.float_rep, 1);
    EXPECT_EQ(source.double_rep, 1);
    EXPECT_EQ(source.char_set, 0);
    EXPECT_EQ(destination.byte_order, 0);
    EXPECT_EQ(destination.float_rep, 2);
    EXPECT_EQ(destination.double_rep, 2);
    EXPECT_EQ(destination.char_set, 1);
    EXPECT_STREQ(source.tag, "keep");
    EXPECT_STREQ(destination.tag, "mine");
}

// Where source and destination agree, the converters may not interpret the data. Random bytes can
// contain NaNs, reserved operands and unnormalised numbers, which a real conversion would change
// or report.
TEST_F(MachConvert, IdentityAndSameFormatLeaveDataAlone) {
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes data(256);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(random());
    // Identity, and formats that agree where the converter looks.
    struct Pair {
        const MACH_representation *from, *to;
    };
    // IBM formats with the byte order turned round, for the last part of the test.
    const MACH_representation little_ibm = {1, 2, 2, 0, "    "};
    const Pair pairs[] = {
        {&MACH_representations[15], &MACH_representations[15]}, {&VAX, &VAX}, {&IBM, &IBM}};
    for (const Pair &p : pairs) {
        MACH_set_conversion(p.from, p.to);
        Bytes work = data;
        MACH_convert_chars(64, reinterpret_cast<char *>(work.data()));
        // The calls cover the buffer in quarters of 64 bytes: characters and 32 shorts share the
        // first, then come 16 ints, 16 floats and 8 doubles.
        MACH_convert_shorts(32, work.data());
        MACH_convert_ints(16, work.data() + 64);
        MACH_convert_floats(16, work.data() + 128);
        MACH_convert_doubles(8, work.data() + 192);
        MACH_convert_string(reinterpret_cast<char *>(work.data() + 1));
        EXPECT_EQ(work, data);
    }
    EXPECT_TRUE(notes.empty());

    // Integers care only for the byte order; characters only for the set.
    MACH_set_conversion(&IEEE_BE, &MACH_representations[9]);
    Bytes work = data;
    // 64 ints, 128 shorts and 256 characters are each the whole buffer, so one changed byte
    // anywhere is found.
    MACH_convert_ints(64, work.data());
    MACH_convert_shorts(128, work.data());
    MACH_convert_chars(256, reinterpret_cast<char *>(work.data()));
    EXPECT_EQ(work, data);

    // The same floating-point format in another byte order is reversed.
    MACH_set_conversion(&IBM, &little_ibm);
    work = hex("41 10 00 00 00 00 00 01 42 01 02 03");
    MACH_convert_doubles(1, work.data());
    MACH_convert_floats(1, work.data() + 8);
    // The reversal runs over the whole item, eight bytes and then four, with no word order as in
    // the VAX formats. The fractions with a last bit set make a wrongly placed byte visible.
    EXPECT_EQ(show(work), show(hex("01 00 00 00 00 00 10 41 03 02 01 42")));
    EXPECT_TRUE(notes.empty());
}

// Integer conversion is a plain reversal of the bytes in each item.
TEST_F(MachConvert, Integers) {
    MACH_set_conversion(&IEEE_BE, &IEEE_LE);
    Bytes work = hex("12 34 56 78 9A BC DE F0");
    MACH_convert_shorts(4, work.data());
    EXPECT_EQ(show(work), show(hex("34 12 78 56 BC 9A F0 DE")));
    MACH_convert_ints(2, work.data());
    // The ints work on the result of the shorts: 34 12 78 56 reversed is 56 78 12 34, which is the
    // original with its two halves exchanged.
    EXPECT_EQ(show(work), show(hex("56 78 12 34 DE F0 9A BC")));
    // A count of zero must leave the first item alone.
    MACH_convert_ints(0, work.data());
    MACH_convert_shorts(0, work.data());
    EXPECT_EQ(show(work), show(hex("56 78 12 34 DE F0 9A BC")));

    // The calls for one item, on variables of this machine; the reversal shows in the values
    // themselves.
    short s = 0x0102;
    int i = 0x01020304;
    MACH_convert_short(&s);
    MACH_convert_int(&i);
    EXPECT_EQ(s, 0x0201);
    EXPECT_EQ(i, 0x04030201);
}

// An item that cannot be converted becomes zero and is reported, and the loop goes on to the next.
// The bad items stand between good ones so that a stop or a wrong step would spoil a later result.
TEST_F(MachConvert, ArraysGoOnAfterABadItem) {
    MACH_set_conversion(&IEEE_BE, &VAX);
    Bytes work = hex("3F F0 00 00 00 00 00 00"
                     "7F F0 00 00 00 00 00 00"
                     "BF E8 00 00 00 00 00 00"
                     "47 E0 00 00 00 00 00 00"
                     "40 09 21 FB 54 44 2D 18");
    // The items are 1.0, infinity, -0.75, 2^127 and pi; the second and fourth do not exist in VAX
    // D.
    MACH_convert_doubles(5, work.data());
    EXPECT_EQ(show(work), show(hex("80 40 00 00 00 00 00 00"
                                   "00 00 00 00 00 00 00 00"
                                   "40 C0 00 00 00 00 00 00"
                                   "00 00 00 00 00 00 00 00"
                                   "49 41 DA 0F 21 A2 C0 68")));
    EXPECT_EQ(notes, (std::vector<std::string>{note("IEEE Infinity and NaN not supported"),
                                               overflow(256)}));

    notes.clear();
    MACH_set_conversion(&IBM, &IEEE_LE);
    // 1.0, 2^248 and -2.0 as IBM singles. Only the middle one is too large for IEEE, so one note
    // is due.
    work = hex("41 10 00 00  7F 10 00 00  C1 20 00 00");
    MACH_convert_floats(3, work.data());
    EXPECT_EQ(show(work), show(hex("00 00 80 3F  00 00 00 00  00 00 00 C0")));
    EXPECT_EQ(notes, std::vector<std::string>{overflow(248)});
}

TEST_F(MachConvert, RoundTrips) {
    // Random IEEE doubles inside the VAX range: IEEE to VAX D to IEEE and
    // IEEE to IBM to IEEE give the same bits back.
    std::mt19937 random(2024);
    const int n = 4000;
    std::vector<uint64_t> values(n);
    for (uint64_t &v : values) {
        uint64_t fraction = ((uint64_t{random()} << 32) | random()) & ((uint64_t{1} << 52) - 1);
        // This fills the VAX exponent field from 1 to 255. One step lower would come back as zero,
        // one step higher would overflow.
        uint64_t exponent = 1023 - 128 + random() % 255; // t from -128 to 126
        v = (uint64_t{random() & 1} << 63) | (exponent << 52) | fraction;
    }
    // Both formats have room for the 53 significant bits of a double: VAX D has 56, and IBM has 56
    // less at most three leading zero bits in its first hex digit, which leaves 53.
    for (const MACH_representation *foreign : {&VAX, &IBM}) {
        std::vector<uint64_t> work = values;
        MACH_set_conversion(&IEEE_LE, foreign);
        MACH_convert_doubles(n, work.data());
        MACH_set_conversion(foreign, &IEEE_LE);
        MACH_convert_doubles(n, work.data());
        // The tag tells which of the two foreign formats failed.
        EXPECT_EQ(work, values) << foreign->tag;
    }
    // Singles: IEEE to VAX F to IEEE is exact over the whole IEEE range
    // (exponents -126 to 126).
    std::vector<uint32_t> singles(n);
    // The mask keeps the sign and the 23 fraction bits. The exponent field runs from 1 to 253: 0
    // would be a zero or denormal, and 254 would need 256 in VAX F.
    for (uint32_t &v : singles)
        v = (random() & 0x807FFFFFu) | ((1 + random() % 253) << 23);
    std::vector<uint32_t> work = singles;
    MACH_set_conversion(&IEEE_LE, &VAX);
    MACH_convert_floats(n, work.data());
    MACH_set_conversion(&VAX, &IEEE_LE);
    MACH_convert_floats(n, work.data());
    EXPECT_EQ(work, singles);

    // Normalised IBM singles hold at most 24 significant bits, which IEEE
    // singles keep: IBM to IEEE to IBM gives the same bits back.
    std::vector<uint32_t> ibm(n);
    for (uint32_t &v : ibm) {
        uint32_t fraction = 0;
        // Draws again until the first hex digit is not zero. An unnormalised number would return
        // with the same value but other bits: 42 01 00 00 comes back as 41 10 00 00.
        while ((fraction & 0xF00000u) == 0)
            fraction = random() & 0xFFFFFFu;
        // E runs from 34 to 93, so the values lie between 16^-31 = 2^-124 and 16^29 = 2^116,
        // inside the normal range of an IEEE single.
        v = (random() & 0x80000000u) | ((64 - 30 + random() % 60) << 24) | fraction;
    }
    std::vector<uint32_t> big_endian = ibm;
    // The numbers were put together as integers of this little-endian machine, but the IBM
    // representation expects the sign and exponent in the first byte.
    for (uint32_t &v : big_endian)
        v = __builtin_bswap32(v);
    work = big_endian;
    MACH_set_conversion(&IBM, &IEEE_LE);
    MACH_convert_floats(n, work.data());
    MACH_set_conversion(&IEEE_LE, &IBM);
    MACH_convert_floats(n, work.data());
    EXPECT_EQ(work, big_endian);
    // The list was last cleared in SetUp, so this covers all the round trips above.
    EXPECT_TRUE(notes.empty());
}

// The table is written out here so that the one in the module is checked against an independent
// copy, and then used in both directions.
TEST_F(MachConvert, Characters) {
    // The ASCII to EBCDIC table, row by row (ASCII high digit).
    const char *rows[16] = {
        "00 01 02 03 37 2D 2E 2F 16 05 25 0B 0C 0D 0E 0F",
        "10 11 12 13 3C 3D 32 26 18 19 3F 27 1C 1D 1E 1F",
        "40 4F 7F 7B 5B 6C 50 7D 4D 5D 5C 4E 6B 60 4B 61",
        "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 7A 5E 4C 7E 6E 6F",
        "7C C1 C2 C3 C4 C5 C6 C7 C8 C9 D1 D2 D3 D4 D5 D6",
        "D7 D8 D9 E2 E3 E4 E5 E6 E7 E8 E9 4A E0 5A 5F 6D",
        "79 81 82 83 84 85 86 87 88 89 91 92 93 94 95 96",
        "97 98 99 A2 A3 A4 A5 A6 A7 A8 A9 C0 6A D0 A1 07",
        "20 21 22 23 24 15 06 17 28 29 2A 2B 2C 09 0A 1B",
        "30 31 1A 33 34 35 36 08 38 39 3A 3B 04 14 3E E1",
        "41 42 43 44 45 46 47 48 49 51 52 53 54 55 56 57",
        "58 59 62 63 64 65 66 67 68 69 70 71 72 73 74 75",
        "76 77 78 80 8A 8B 8C 8D 8E 8F 90 9A 9B 9C 9D 9E",
        "9F A0 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7",
        "B8 B9 BA BB BC BD BE BF CA CB CC CD CE CF DA DB",
        "DC DD DE DF EA EB EC ED EE EF FA FB FC FD FE FF",
    };
    Bytes expected;
    for (const char *row : rows)
        for (uint8_t b : hex(row))
            expected.push_back(b);
    // Catches a row with a missing or surplus entry before the comparison below could mislead.
    ASSERT_EQ(expected.size(), 256u);

    Bytes all(256);
    // Each byte holds its own index, so after the conversion position i shows the translation of
    // i: position 41 must hold C1, the letter A.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    Bytes work = all;
    MACH_set_conversion(&MACH_representations[4], &MACH_representations[10]);
    MACH_convert_chars(256, reinterpret_cast<char *>(work.data()));
    EXPECT_EQ(work, expected);
    // A permutation: every byte value once.
    std::vector<int> seen(256);
    // Two characters with the same code could not be told apart on the way back, so this is the
    // condition for the reverse step that follows.
    for (uint8_t b : work)
        ++seen[b];
    EXPECT_EQ(seen, std::vector<int>(256, 1));
    // The other way undoes it.
    MACH_set_conversion(&MACH_representations[10], &MACH_representations[4]);
    // work still holds the EBCDIC bytes, so this is the return trip of the same data.
    MACH_convert_chars(256, reinterpret_cast<char *>(work.data()));
    EXPECT_EQ(work, all);

    // The EBCDIC to ASCII direction is still set. 6A stands in row 7, column C, which is the ASCII
    // bar 7C.
    char c = 0x6A;
    MACH_convert_char(&c);
    EXPECT_EQ(c, '|');
    MACH_set_conversion(&MACH_representations[4], &MACH_representations[10]);
    // The second A lies behind the zero byte and has to stay 41. The escape ends after the 0
    // because A is not an octal digit, so the array has nine bytes with the terminating zero.
    char text[] = "A[]!^|\0A";
    MACH_convert_string(text);
    EXPECT_EQ(show(Bytes(text, text + sizeof text)),
              show(hex("C1 4A 5A 4F 5F 6A 00 41 00"))); // stops at the first zero byte
}

// Runs as a child because SetUp has already started the module in the test process, where the
// state before the start can no longer be seen.
SYSS_CHILD(before_start) {
    // Before the module starts the conversion is all zero: the identity.
    double d = 1.0;
    MACH_convert_double(&d);
    std::printf("%s", d == 1.0 ? "same" : "changed");
    MACH_convert_dummy();
    // The number of the local machine is available without starting the module.
    std::printf(" %d\n", MACH__local_machine);
    return 0;
}

TEST_F(MachConvert, BeforeTheStart) {
    auto r = syss_test::run_child("before_start");
    // Without a normal end of the child its output means nothing, so the test stops here.
    ASSERT_EQ(r.exit_code, 0u);
    EXPECT_EQ(syss_test::lf(r.out), "same 15\n");
}
