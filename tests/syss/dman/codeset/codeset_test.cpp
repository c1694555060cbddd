// Code sets: the session and file code sets, both conversion tables against
// the Windows code-page tables, and the code set of the user's locale with
// the locale's answer supplied by the test.
#include "syss/codeset.h"

#include "syss/sm.h"

#include "text_codeset_locale.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

class Codeset : public ::testing::Test {
protected:
    void SetUp() override {
        SM_init_module();
        saved_session_ = OM_ask_session_codeset();
    }
    void TearDown() override {
        OM_set_session_codeset(saved_session_);
        OM_set_file_codeset(0);
    }
    OM_codeset saved_session_ = 0;
};

// Every byte from 1 to 255, in order.
std::string all_bytes() {
    std::string s;
    for (int b = 1; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

// The byte of code page `to` for the character that byte b stands for in
// code page `from`; -1 when `to` has no such character.
int windows_translation(UINT from, UINT to, unsigned char b) {
    wchar_t wide;
    char in = static_cast<char>(b);
    if (MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, &in, 1, &wide, 1) != 1)
        return -1;
    char out;
    BOOL defaulted = FALSE;
    if (WideCharToMultiByte(to, WC_NO_BEST_FIT_CHARS, &wide, 1, &out, 1, nullptr, &defaulted) !=
            1 ||
        defaulted)
        return -1;
    return static_cast<unsigned char>(out);
}

} // namespace

SYSS_CHILD(codesets_at_start) {
    std::printf("%d %d\n", OM_ask_session_codeset(), OM_set_file_codeset(5));
    return 0;
}

TEST_F(Codeset, SessionAndFileCodesets) {
    auto r = syss_test::run_child("codesets_at_start");
    EXPECT_EQ(syss_test::lf(r.out), "-2 5\n");
    for (int v : {-2, -1, 0, 1, 3, 5, 8, 10, 11, 42}) {
        EXPECT_EQ(OM_set_session_codeset(v), v);
        EXPECT_EQ(OM_ask_session_codeset(), v);
        EXPECT_EQ(OM_set_file_codeset(v), v);
    }
}

// The read table takes each ISO 8859-5 byte to the code page 866 byte of the
// same character, and the write table back; the characters that the other
// side lacks go to the fixed substitutes.
TEST_F(Codeset, ConversionTablesAgainstWindows) {
    OM_set_file_codeset(OM_CODESET_ISO8859_5);
    OM_set_session_codeset(OM_CODESET_CP866);
    std::string bytes = all_bytes();

    std::string read = bytes;
    OM_convert_8bit_string_read(&read[0]);
    char *written_block = OM_convert_8bit_string_write(&bytes[0]);
    ASSERT_NE(written_block, nullptr);
    ASSERT_NE(written_block, &bytes[0]);
    EXPECT_TRUE(SM_is_transient(written_block));
    std::string written = written_block;
    SM_free(written_block);
    ASSERT_EQ(read.size(), 255u);
    ASSERT_EQ(written.size(), 255u);
    EXPECT_EQ(bytes, all_bytes()); // the source of a write is left alone

    // Substitutes: bytes whose character the other code page lacks (or, for
    // the no-break spaces, has but does not use).
    std::map<int, int> read_substitutes, write_substitutes;
    for (int b = 0x80; b <= 0xA0; ++b)
        read_substitutes[b] = 0x20;
    read_substitutes[0xAD] = 0x2D;
    for (int b : {0xA2, 0xA3, 0xA5, 0xA6, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAF, 0xF2,
                  0xF3, 0xF5, 0xF6, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFF, 0xFD})
        read_substitutes[b] = 0x23;
    for (int b = 0xB0; b <= 0xDF; ++b)
        write_substitutes[b] = 0x20;
    for (int b : {0xF8, 0xF9, 0xFA, 0xFB, 0xFD, 0xFE, 0xFF})
        write_substitutes[b] = 0x20;

    int translated_read = 0, translated_write = 0;
    for (int b = 1; b < 256; ++b) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << b);
        int r = static_cast<unsigned char>(read[b - 1]);
        int w = static_cast<unsigned char>(written[b - 1]);
        if (b < 0x80) {
            EXPECT_EQ(r, b);
            EXPECT_EQ(w, b);
            continue;
        }
        if (read_substitutes.count(b)) {
            EXPECT_EQ(r, read_substitutes[b]);
            if (b != 0xA0) { // code page 866 has the no-break space, unused here
                EXPECT_EQ(windows_translation(28595, 866, static_cast<unsigned char>(b)), -1);
            }
        } else {
            EXPECT_EQ(r, windows_translation(28595, 866, static_cast<unsigned char>(b)));
            // Both ways agree: the common characters are a permutation.
            EXPECT_EQ(static_cast<unsigned char>(written[r - 1]), b);
            ++translated_read;
        }
        if (write_substitutes.count(b)) {
            EXPECT_EQ(w, write_substitutes[b]);
            if (b != 0xFF) {
                EXPECT_EQ(windows_translation(866, 28595, static_cast<unsigned char>(b)), -1);
            }
        } else {
            EXPECT_EQ(w, windows_translation(866, 28595, static_cast<unsigned char>(b)));
            EXPECT_EQ(static_cast<unsigned char>(read[w - 1]), b);
            ++translated_write;
        }
    }
    // 66 Russian letters, Є є Ї ї Ў ў and №.
    EXPECT_EQ(translated_read, 73);
    EXPECT_EQ(translated_write, 73);
}

TEST_F(Codeset, ConversionOnlyFromIso8859_5ToCp866) {
    struct Row {
        OM_codeset file, session;
        bool converts;
    } rows[] = {
        {5, 8, true},  {0, 8, false}, {5, 0, false}, {5, -2, false},
        {8, 5, false}, {5, 5, false}, {8, 8, false}, {1, 8, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "file " << r.file << " session " << r.session);
        OM_set_file_codeset(r.file);
        OM_set_session_codeset(r.session);
        char read[] = "\xB0\xA2\xAD";
        OM_convert_8bit_string_read(read);
        EXPECT_EQ(std::string(read), r.converts ? "\x80\x23\x2D" : "\xB0\xA2\xAD");
        char write[] = "\x80\xC4\xFC";
        char *w = OM_convert_8bit_string_write(write);
        if (r.converts) {
            ASSERT_NE(w, write);
            EXPECT_EQ(std::string(w), "\xB0\x20\xF0");
            SM_free(w);
        } else {
            EXPECT_EQ(w, write);
        }
        EXPECT_EQ(std::string(write), "\x80\xC4\xFC");

        char empty[] = "";
        OM_convert_8bit_string_read(empty);
        EXPECT_EQ(empty[0], '\0');
        char *e = OM_convert_8bit_string_write(empty);
        if (r.converts) {
            ASSERT_NE(e, empty);
            EXPECT_EQ(e[0], '\0');
            SM_free(e);
        } else {
            EXPECT_EQ(e, empty);
        }
        OM_convert_8bit_string_read(nullptr);
        EXPECT_EQ(OM_convert_8bit_string_write(nullptr), nullptr);
    }
}

namespace {

// The locale's answer, as the test sets it.
struct Answer {
    const char *text; // what GetLocaleInfoA writes
    int result;       // what it returns (0: failure)
};
Answer answer;
struct Asked {
    LCID locale;
    LCTYPE type;
    int size;
    int calls;
} asked;

LCID WINAPI fake_lcid() {
    return 0x0419;
}
int WINAPI fake_locale_info(LCID locale, LCTYPE type, LPSTR data, int size) {
    asked = {locale, type, size, asked.calls + 1};
    // Writes as much as it is given room for, as a failing call may.
    size_t n = strlen(answer.text) + 1;
    memcpy(data, answer.text, n < static_cast<size_t>(size) ? n : static_cast<size_t>(size));
    return answer.result;
}

} // namespace

TEST_F(Codeset, CodesetOfTheLocale) {
    struct Row {
        Answer answer;
        const char *text;
        OM_codeset codeset;
    } rows[] = {
        {{"437", 4}, "437", 0},    {{"932", 4}, "932", 3},  {{"850", 4}, "850", 1},
        {{"866", 4}, "866", 8},    {{"852", 4}, "852", 10}, {{"862", 4}, "862", 11},
        {{"1252", 5}, "1252", 1},  {{"737", 4}, "737", -1}, {{"", 1}, "", -1},
        {{"4370", 5}, "4370", -1}, {{"43", 3}, "43", -1},   {{"866", 0}, "", -1},
        {{"123456", 0}, "", -1},
    };
    TEXT_cs_locale_calls previous = TEXT__cs_set_locale_calls({fake_lcid, fake_locale_info});
    const char *first = nullptr;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.answer.text);
        answer = r.answer;
        asked = {0, 0, 0, 0};
        const char *text = nullptr;
        EXPECT_EQ(TEXT_cs_get_codeset(&text), r.codeset);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, r.text);
        EXPECT_EQ(asked.calls, 1);
        EXPECT_EQ(asked.locale, 0x0419u);
        EXPECT_EQ(asked.type, static_cast<LCTYPE>(LOCALE_IDEFAULTCODEPAGE));
        EXPECT_EQ(asked.size, 6);
        // The same buffer every time, overwritten.
        if (first == nullptr)
            first = text;
        EXPECT_EQ(text, first);
    }
    TEXT__cs_set_locale_calls(previous);

    // Windows' own answer for this process.
    char expected[6] = "";
    GetLocaleInfoA(GetUserDefaultLCID(), LOCALE_IDEFAULTCODEPAGE, expected, 6);
    const char *text = nullptr;
    OM_codeset codeset = TEXT_cs_get_codeset(&text);
    EXPECT_STREQ(text, expected);
    std::map<std::string, OM_codeset> table = {{"437", 0},  {"932", 3},  {"850", 1}, {"866", 8},
                                               {"852", 10}, {"862", 11}, {"1252", 1}};
    EXPECT_EQ(codeset, table.count(expected) ? table[expected] : -1);
    EXPECT_EQ(TEXT_cs_get_codeset(nullptr), codeset);
}

// The user's locale for everything but numbers, which keep the "C" form.
SYSS_CHILD(locale_after_query) {
    const char *before = setlocale(LC_NUMERIC, "German_Germany.1252");
    char comma[16];
    snprintf(comma, sizeof comma, "%.1f", 1.5);
    const char *text;
    TEXT_cs_get_codeset(&text);
    char point[16];
    snprintf(point, sizeof point, "%.1f", 1.5);
    std::printf("%s|%s|%s|%s|%s|%s\n", before ? "set" : "unset", comma, point,
                setlocale(LC_NUMERIC, nullptr), setlocale(LC_CTYPE, nullptr),
                localeconv()->decimal_point);
    return 0;
}

TEST_F(Codeset, NumbersStayInTheCForm) {
    auto r = syss_test::run_child("locale_after_query");
    std::string out = syss_test::lf(r.out);
    // A decimal comma before the query, the point after it; the character
    // type is the user's, not "C".
    EXPECT_EQ(out.substr(0, 12), "set|1,5|1.5|") << out;
    EXPECT_NE(out.find("|C|"), std::string::npos) << out;
    EXPECT_EQ(out.find("|C|C|"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "|.\n") << out;
}
