// Text functions on plain NUL-terminated 8-bit strings. New strings come
// from the storage manager's persistent area and belong to the caller.
#include "syss/text.h"

#include "syss/error.h"
#include "syss/sm.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char *kSource = "text";

// The stored table carries a second, never returned row for 1510004.
constexpr ERROR_decode_row kErrorTexts[] = {
    {1510000, "No translation exists for the given character"},
    {1510001, "Lead byte is invalid for UTF-8 character"},
    {1510002, "Lead byte indicates UTF-8 character with more than 3 bytes"},
    {1510003, "Tried to replace non-ascii character with ascii character\n"},
    {1510004, "The current locale is not yet supported by Torvane\n"},
    {1510005, "A buffer was overwritten by the TEXT module\n"},
    {1510006, "A NULL pointer was passed to the TEXT module\n"},
    {1510007, "Tried to extract past the end of a string\n"},
    {1510004, "The locale is not supported \n"},
    {0, nullptr},
};

bool module_started = false;
bool raise_switch = false;

size_t length_of(const char *text) {
    return text ? strlen(text) : 0;
}

// The length of the text, but no more than max: reads no byte past the
// terminator and none past the first max.
size_t bounded_length(const char *text, size_t max) {
    size_t n = 0;
    while (n < max && text[n] != '\0')
        ++n;
    return n;
}

// A new string of len bytes of text and a terminator. (A string in a 32-bit
// process is always shorter than INT32_MAX.)
char *new_string(const char *text, size_t len) {
    char *s = static_cast<char *>(SM_alloc_persistent(static_cast<int>(len + 1)));
    if (s == nullptr)
        return nullptr;
    if (len > 0)
        memcpy(s, text, len);
    s[len] = '\0';
    return s;
}

char *empty_string() {
    return new_string("", 0);
}

} // namespace

extern "C" {

void TEXT_init_module(void) {
    if (module_started)
        return;
    module_started = true;
    ERROR_register_decoder_fn(TEXT_ERROR_BASE, 5000, ERROR__decode_in_table_fn, kErrorTexts);
}

bool TEXT_error_raise_error(int flag) {
    bool previous = raise_switch;
    raise_switch = flag != 0;
    return previous;
}

void TEXT_free(char *string) {
    SM_free(string);
}

char *TEXT_init_string(const char *text) {
    size_t len = length_of(text);
    char *s = static_cast<char *>(SM_alloc_persistent(static_cast<int>(len + 1)));
    if (s == nullptr)
        return nullptr;
    size_t kept = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 128) {
            s[kept++] = static_cast<char>(c);
        } else if (raise_switch) {
            // The raise does not come back here: the copy goes first.
            SM_free(s);
            ERROR_raise(kSource, __LINE__, TEXT_BAD_UTF8_LEAD_BYTE, "Invalid character 0x%x\n",
                        static_cast<int>(static_cast<signed char>(c)));
        }
    }
    s[kept] = '\0';
    return s;
}

char *TEXT_copy(const char *text) {
    return new_string(text, length_of(text));
}

char *TEXT_append(char *first, const char *second) {
    size_t a = length_of(first);
    size_t b = length_of(second);
    char *s = static_cast<char *>(SM_alloc_persistent(static_cast<int>(a + b + 1)));
    if (s != nullptr) {
        // second may be first itself: the result is complete before first
        // is released.
        if (a > 0)
            memcpy(s, first, a);
        if (b > 0)
            memcpy(s + a, second, b);
        s[a + b] = '\0';
    }
    if (first != nullptr)
        TEXT_free(first);
    return s;
}

int TEXT_to_locale(char **out, const char *text) {
    if (out != nullptr)
        *out = TEXT_copy(text);
    return 1;
}

int TEXT_truncate(char **out, const char *text, int n) {
    if (n < 1 && raise_switch) {
        if (out != nullptr)
            *out = nullptr;
        ERROR_internal(kSource, __LINE__, "Zero or Negative count passed to TEXT_truncate\n");
    }
    // Without a place for the result nothing is made.
    if (out == nullptr)
        return 0;
    if (text == nullptr || n < 1) {
        *out = empty_string();
        return 0;
    }
    // The block is as long as what is kept: a large n asks for no more.
    size_t kept = bounded_length(text, static_cast<size_t>(n));
    *out = new_string(text, kept);
    return *out ? static_cast<int>(kept) : 0;
}

bool TEXT_extract_characters(char **out, const char *text, int start, int n) {
    if (out == nullptr)
        return false;
    *out = nullptr;
    if (text == nullptr || start < 0 || n < 0)
        return false;
    // Look at no more than start + n characters of the text.
    size_t want = static_cast<size_t>(start) + static_cast<size_t>(n);
    if (bounded_length(text, want) < want)
        return false;
    *out = new_string(text + start, static_cast<size_t>(n));
    return true;
}

char *TEXT_format_string(const char *format, ...) {
    if (format == nullptr)
        return empty_string();
    char *block = static_cast<char *>(SM_alloc_persistent(TEXT_FORMAT_BUFFER_SIZE));
    if (block == nullptr)
        return nullptr;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(block, TEXT_FORMAT_BUFFER_SIZE, format, args);
    va_end(args);
    if (written < 0 || written >= TEXT_FORMAT_BUFFER_SIZE) {
        SM_free(block);
        ERROR_raise(kSource, __LINE__, TEXT_BUFFER_OVERWRITTEN,
                    "TEXT_format_string overwrote a buffer");
    }
    char *shrunk = static_cast<char *>(SM_realloc_persistent(block, written + 1));
    return shrunk ? shrunk : block;
}

int TEXT_count_characters(const char *text) {
    return static_cast<int>(length_of(text));
}

int TEXT_strlen(const char *text) {
    return static_cast<int>(length_of(text));
}

int TEXT_strspn(const char *text, const char *set) {
    if (text == nullptr || set == nullptr)
        return 0;
    return static_cast<int>(strspn(text, set));
}

int TEXT_strcspn(const char *text, const char *set) {
    if (text == nullptr || set == nullptr)
        return 0;
    return static_cast<int>(strcspn(text, set));
}

int TEXT_strcmp(const char *a, const char *b) {
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    int r = strcmp(a, b); // compares the bytes as unsigned char
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int TEXT_find_string(const char **position, const char *text, const char *pattern) {
    // Without a place for the position the answer alone is given.
    const char *ignored;
    if (position == nullptr)
        position = &ignored;
    if (text == nullptr || pattern == nullptr) {
        *position = text;
        return 0;
    }
    // Every position of the text is a candidate, so a match that begins
    // inside a failed partial match is found too.
    for (const char *candidate = text; *candidate != '\0'; ++candidate) {
        *position = candidate;
        size_t i = 0;
        while (pattern[i] != '\0' && candidate[i] == pattern[i])
            ++i;
        if (pattern[i] == '\0')
            return 1;
        if (candidate[i] == '\0')
            break; // the text ended inside the comparison: no later candidate fits
    }
    *position = nullptr;
    return 0;
}

int TEXT_atoi(const char *text) {
    if (text == nullptr)
        return 0;
    return static_cast<int>(strtol(text, nullptr, 10));
}

double TEXT_ator(const char *text) {
    if (text == nullptr)
        return 0.0;
    return strtod(text, nullptr);
}

int TEXT_to_rune(const char *text, int *length) {
    int ignored;
    if (length == nullptr)
        length = &ignored;
    if (text == nullptr) {
        *length = 0;
        return 0;
    }
    *length = 1;
    return static_cast<unsigned char>(*text);
}

int TEXT_is_ascii(const char *character, int *value) {
    int ignored;
    if (value == nullptr)
        value = &ignored;
    if (character == nullptr || static_cast<unsigned char>(*character) >= 128) {
        *value = 0;
        return 0;
    }
    *value = static_cast<unsigned char>(*character);
    return 1;
}

const char *TEXT_skip_characters(const char *text, int n) {
    if (text == nullptr)
        return nullptr;
    for (int i = 0; i < n && *text != '\0'; ++i)
        ++text;
    return text;
}

bool TEXT_replace_ascii(char *character, int replacement) {
    if (character == nullptr)
        return true;
    if (static_cast<unsigned char>(*character) >= 128) {
        if (raise_switch)
            ERROR_raise(kSource, __LINE__, TEXT_NON_ASCII_REPLACEMENT,
                        "Tried to replace non-ascii character with ascii character\n");
        return false;
    }
    if (static_cast<unsigned>(replacement) >= 128) {
        if (raise_switch)
            ERROR_raise(kSource, __LINE__, TEXT_NON_ASCII_REPLACEMENT,
                        "Tried to replace ascii character with non-ascii character\n");
        return false;
    }
    *character = static_cast<char>(replacement);
    return true;
}

void TEXT_null_terminate(int n, char *buffer) {
    if (buffer == nullptr)
        return;
    buffer[n < 0 ? 0 : n] = '\0';
}

} // extern "C"
