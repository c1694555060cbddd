// Counted strings handed to and from Fortran-style callers: the checks of
// a counted name and the copy of a text under a maximum length.
#pragma once

#include "syss/cmsg.h"

#include <stddef.h>
#include <string.h>

namespace syss_shar {

// A counted name can be read when its length lies within 0..L_SPEC.
inline bool ftn_name_ok(const CMSG *name) {
    return name && name->length >= 0 && name->length <= L_SPEC;
}

inline void ftn_clear(CMSG *value) {
    if (!value)
        return;
    value->length = 0;
    value->text[0] = '\0';
}

// Copies text into value: whole with its NUL when it is shorter than
// max_length, otherwise cut to max_length - 1 characters. The maximum is
// taken within 1..L_SPEC + 1, what the counted string holds. Returns
// true when the text was cut.
inline bool ftn_copy_limited(const char *text, const int *max_length, CMSG *value) {
    int limit = max_length ? *max_length : 1;
    if (limit < 1)
        limit = 1;
    if (limit > L_SPEC + 1)
        limit = L_SPEC + 1;
    size_t length = strnlen(text, static_cast<size_t>(limit));
    bool cut = length >= static_cast<size_t>(limit);
    if (cut)
        length = static_cast<size_t>(limit - 1);
    memcpy(value->text, text, length);
    value->text[length] = '\0';
    value->length = static_cast<int32_t>(length);
    return cut;
}

} // namespace syss_shar
