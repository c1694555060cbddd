// Counted message strings: conversions between C strings and CMSG.
#include "syss/cmsg.h"

#include "syss/error.h"

#include <string.h>

namespace {

constexpr int kErrorCount = 5000;

constexpr ERROR_decode_row cmsg_texts[] = {
    {CMSG_NULL_SOURCE, "Source pointer points to NULL"},
    {CMSG_NULL_DESTINATION, "destination pointer points to NULL"},
    {CMSG_TOO_LONG, "The input string is longer then L_SPEC"},
    {CMSG_CORRUPT, "The source CMSG struct is corrupt"},
    {0, nullptr},
};

bool module_started = false;

} // namespace

extern "C" void CMSG__register_decoder(void) {
    ERROR_register_decoder_fn(CMSG_ERROR_BASE, kErrorCount, ERROR__decode_in_table_fn, cmsg_texts);
}

extern "C" void CMSG_init_module(void) {
    if (module_started)
        return;
    module_started = true;
    CMSG__register_decoder();
}

extern "C" int CMSG_convert_c_to_cmsg(const char *source, CMSG *destination) {
    if (!source)
        return CMSG_NULL_SOURCE;
    if (!destination)
        return CMSG_NULL_DESTINATION;
    size_t length = strnlen(source, L_SPEC + 1);
    if (length > L_SPEC)
        return CMSG_TOO_LONG;
    memcpy(destination->text, source, length);
    destination->text[length] = '\0';
    destination->length = static_cast<int32_t>(length);
    return 0;
}

extern "C" int CMSG_convert_cmsg_to_c(const CMSG *source, char *destination) {
    if (!source)
        return CMSG_NULL_SOURCE;
    if (!destination)
        return CMSG_NULL_DESTINATION;
    // A negative length reads as a large unsigned number.
    uint32_t length = static_cast<uint32_t>(source->length);
    if (length > L_SPEC)
        return CMSG_CORRUPT;
    // A NUL inside the text ends the copy; the bytes up to the length are
    // filled with NULs so that none of the result is left unset.
    strncpy(destination, source->text, length);
    destination[length] = '\0';
    return 0;
}
