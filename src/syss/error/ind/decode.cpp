// Error numbers: the module's own texts, the decoder registry and the
// lookups by number.
#include "error_private.h"
#include "syss/sm.h"

#include <stddef.h>

namespace {

// ERROR_decode and ERROR_ask_base settle this whole range before looking at the registry, so a gap
// such as 3 decodes to null, and a registered range that overlaps 1 to 66 is not consulted there.
constexpr int kOwnFirst = 1;
constexpr int kOwnLast = 66;
constexpr int kInitialCapacity = 20;
constexpr int kWideRange = 5000;

// The module's own texts. The second row for 8 is never found: the first
// matching row wins.
constexpr ERROR_decode_row own_texts[] = {
    {11, "Internal error: memory access violation"},
    {2, "Interrupt"},
    {8, "Floating point error"},
    {4, "Internal error: illegal instruction"},
    {8, "Internal error: floating point error"},
    {22, "Internal error: abort signal"},
    {65, "Internal error"},
    {66, "User abort"},
    {0, nullptr},
};

// Registration order is lookup order; entries are never removed.
ERROR_decoder_entry *registry = nullptr;
int registry_count = 0;
int registry_capacity = kInitialCapacity;

// Half-open range: base 100 with count 50 covers 100 to 149. The sum is taken in 64 bits because
// base + count may exceed int; a count of zero or less covers nothing.
bool covers(const ERROR_decoder_entry &e, int code) {
    return e.base <= code && static_cast<int64_t>(code) < static_cast<int64_t>(e.base) + e.count;
}

} // namespace

extern "C" void ERROR_register_decoder_fn(int base, int count, ERROR_decoder_fn decoder,
                                          const void *data) {
    // A wide range is only noted; the registration still goes ahead.
    if (count > kWideRange)
        ERROR_note(__FILE_NAME__, __LINE__,
                   "Module has registered %d error numbers, starting at %d", count, base);
    if (!registry) {
        registry = static_cast<ERROR_decoder_entry *>(
            SM_alloc_persistent(registry_capacity * static_cast<int>(sizeof(ERROR_decoder_entry))));
        if (!registry)
            ERROR_collapse(__FILE_NAME__, __LINE__, "no memory for the error decoder registry");
    }
    if (registry_count == registry_capacity) {
        int capacity = registry_capacity * 2;
        void *grown = SM_realloc_persistent(
            registry, capacity * static_cast<int>(sizeof(ERROR_decoder_entry)));
        if (!grown)
            ERROR_collapse(__FILE_NAME__, __LINE__, "no memory for the error decoder registry");
        // Pointer and capacity change only once the larger block exists, so the two stay in step
        // (20 entries, then 40, then 80).
        registry = static_cast<ERROR_decoder_entry *>(grown);
        registry_capacity = capacity;
    }
    // Overlaps are not checked. The data pointer is kept as given, so it must stay valid for later
    // lookups.
    registry[registry_count++] = ERROR_decoder_entry{base, count, decoder, data};
}

extern "C" const char *ERROR_decode_in_table(int code, const ERROR_decode_row *table) {
    if (!table)
        return nullptr;
    // Code 0 ends the table, so each table needs that row and 0 itself can't be looked up.
    for (const ERROR_decode_row *row = table; row->code != 0; ++row)
        if (row->code == code)
            return row->text;
    return nullptr;
}

// Takes its arguments as ERROR_decode passes them, so a plain table can be registered as data with
// this as its decoder.
extern "C" const char *ERROR__decode_in_table_fn(int code, const void *table) {
    return ERROR_decode_in_table(code, static_cast<const ERROR_decode_row *>(table));
}

extern "C" const char *ERROR_decode(int code) {
    if (code >= kOwnFirst && code <= kOwnLast)
        return ERROR_decode_in_table(code, own_texts);
    for (int i = 0; i < registry_count; ++i) {
        const ERROR_decoder_entry &e = registry[i];
        if (!covers(e, code) || !e.decoder)
            continue;
        // A null text passes the code on to the next entry covering it.
        if (const char *text = e.decoder(code, e.data))
            return text;
    }
    return nullptr;
}

// The first covering entry wins, even one without a decoder or text, so the base may belong to a
// different entry than the text from ERROR_decode. 0 means either an own number or an unregistered
// one.
extern "C" int ERROR_ask_base(int code) {
    if (code >= kOwnFirst && code <= kOwnLast)
        return 0;
    for (int i = 0; i < registry_count; ++i)
        if (covers(registry[i], code))
            return registry[i].base;
    return 0;
}
