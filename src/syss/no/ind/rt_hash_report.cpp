// Hash tables: the statistics reports of one table and of all tables, with
// the chain counts and the dump of every entry.
#include "rt_hash_private.h"

#include "syss/error.h"
#include "syss/sm.h"

#include <stdarg.h>
#include <stdio.h>

namespace syss_rt_hash {

namespace {

// Prints to standard output (where 0) or to the system log (where 1).
__attribute__((format(printf, 2, 3))) void print_to(int where, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // At most 1023 characters of a piece of output are kept; the rest of a longer one is dropped.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    line[sizeof line - 1] = '\0';
    // The finished text goes through "%s", so a percent sign inside a string key is printed and
    // not read as a format.
    if (where == 1)
        lprintf("%s", line);
    else
        printf("%s", line);
}

// Has the shape of a table callback, so RT_HASH_iterate_table can call it once for each entry. The
// user pointer is not an address: it carries the output choice, 0 or 1, as an integer.
int rt_hash_print_entry(RT_HASH_table *table, void *key, void *data, void *user) {
    int where = static_cast<int>(reinterpret_cast<intptr_t>(user));
    // The extra 64 bytes leave room for the label and punctuation around a string key that fills
    // its buffer.
    char key_part[RT_HASH_KEY_BUFFER_SIZE + 64];
    char data_part[256];
    switch (table->key_type) {
    case RT_HASH_STRING_KEY:
        snprintf(key_part, sizeof key_part, "Key = %s, ", static_cast<const char *>(key));
        break;
    case RT_HASH_INTEGER_KEY:
    // Integer keys and tags are both four bytes wide, so one copy and one format serve the two.
    case RT_HASH_TAG_KEY: {
        int32_t k;
        memcpy(&k, key, sizeof k);
        snprintf(key_part, sizeof key_part, "Key = %d, ", k);
        break;
    }
    case RT_HASH_3FLOAT_KEY: {
        float k[3];
        memcpy(k, key, sizeof k);
        snprintf(key_part, sizeof key_part, "Key = (%f,%f,%f), ", static_cast<double>(k[0]),
                 static_cast<double>(k[1]), static_cast<double>(k[2]));
        break;
    }
    case RT_HASH_3DOUBLE_KEY: {
        double k[3];
        memcpy(k, key, sizeof k);
        snprintf(key_part, sizeof key_part, "Key = (%g,%g,%g), ", k[0], k[1], k[2]);
        break;
    }
    case RT_HASH_POINTER_KEY: {
        void *k;
        memcpy(&k, key, sizeof k);
        snprintf(key_part, sizeof key_part, "Key = 0x%p, ", k);
        break;
    }
    case RT_HASH_4TAG_KEY: {
        int32_t k[4];
        memcpy(k, key, sizeof k);
        snprintf(key_part, sizeof key_part, "Key = (%d,%d,%d,%d), ", k[0], k[1], k[2], k[3]);
        break;
    }
    default:
        // An unknown type becomes text in the report instead of a raise, so the remaining entries
        // are still printed.
        snprintf(key_part, sizeof key_part, "Key has INVALID TYPE: %d, ", table->key_type);
        break;
    }
    // The data part ends the line that the key part began, which is why the newline is in these
    // formats and not in those above.
    switch (table->data_type) {
    case RT_HASH_INTEGER_DATA: {
        int32_t d;
        memcpy(&d, data, sizeof d);
        snprintf(data_part, sizeof data_part, " Data = %d\n", d);
        break;
    }
    case RT_HASH_UNSIGNED_DATA: {
        uint32_t d;
        memcpy(&d, data, sizeof d);
        snprintf(data_part, sizeof data_part, " Data = %u\n", d);
        break;
    }
    case RT_HASH_3FLOAT_DATA: {
        float d[3];
        memcpy(d, data, sizeof d);
        snprintf(data_part, sizeof data_part, "Data = (%f,%f,%f)\n", static_cast<double>(d[0]),
                 static_cast<double>(d[1]), static_cast<double>(d[2]));
        break;
    }
    case RT_HASH_3DOUBLE_DATA: {
        double d[3];
        memcpy(d, data, sizeof d);
        snprintf(data_part, sizeof data_part, "Data = (%g,%g,%g)\n", d[0], d[1], d[2]);
        break;
    }
    case RT_HASH_POINTER_DATA: {
        void *d;
        memcpy(&d, data, sizeof d);
        snprintf(data_part, sizeof data_part, "Data = 0x%p\n", d);
        break;
    }
    default:
        snprintf(data_part, sizeof data_part, "Data has INVALID TYPE: %d\n", table->data_type);
        break;
    }
    key_part[sizeof key_part - 1] = '\0';
    data_part[sizeof data_part - 1] = '\0';
    // Key and data go out in one call, so an entry is cut to the length of one line as a whole.
    print_to(where, "%s%s", key_part, data_part);
    // The walk goes on only while its callback returns 1.
    return 1;
}

} // namespace

} // namespace syss_rt_hash

using namespace syss_rt_hash;

extern "C" {

// Prints in three stages chosen by detail: 0 gives the counters, 1 adds the chain lengths, and
// other values add each entry as well. The table is only read, and the place kept for
// RT_HASH_get_next does not move.
int RT_HASH_print_statistics(RT_HASH_table *table, int where, int detail) {
    // Checked before the first line is printed, since print_to treats values other than 1 as
    // standard output.
    if (where != 0 && where != 1)
        ERROR_internal(kSource, __LINE__, "RT_HASH_print_statistics passed bad where %d", where);
    print_to(where, "Table resides at 0x%p\n", static_cast<void *>(table));
    print_to(where, "Key type = %d, key size = %d\n", table->key_type, table->key_size);
    print_to(where, "Data type = %d, data size = %d\n", table->data_type, table->data_size);
    print_to(where, "Desired comparisons = %d\n", table->desired_comparisons);
    print_to(where, "Total comparisons = %d\n", table->total_comparisons);
    print_to(where, "Total accesses = %d\n", table->total_accesses);
    // A table that has not been accessed has no average, and the test keeps the division from a
    // zero divisor. The division is whole: 7 comparisons over 2 accesses print as 3.
    if (table->total_accesses != 0)
        print_to(where, "Average comparisons = %d\n",
                 table->total_comparisons / table->total_accesses);
    print_to(where, "Number of times variance exceeded = %d\n", table->times_variance_exceeded);
    print_to(where, "Number of slots = %d\n", table->number_of_slots);
    print_to(where, "Number of active keys = %d\n", table->number_of_keys);
    print_to(where, "Rehashing ? %d\n", table->rehashing);
    print_to(where, "Times rehashed = %d\n", table->times_rehashed);
    print_to(where, "Last slot returned in 'get_next' = %d\n", table->get_next_last_slot);
    print_to(where, "Last slot node in 'get_next' = 0x%p\n",
             static_cast<void *>(table->get_next_last_node));
    if (detail == 0)
        return RT_HASH_VALID_TABLE;

    int32_t active = 0;
    int32_t longest = 0;
    // Walks each chain to its end to count it, so this stage costs time in proportion to slots
    // plus keys. Empty slots print nothing and do not count as active.
    for (int32_t slot = 0; slot < table->number_of_slots; ++slot) {
        int32_t length = 0;
        for (RT_HASH_node *node = table->slots[slot]; node != nullptr; node = node->next)
            ++length;
        if (length == 0)
            continue;
        ++active;
        if (length > longest)
            longest = length;
        print_to(where, "Slot %d has %d keys\n", slot, length);
    }
    // The average is taken over the slots in use, not over all slots: 10 keys in 4 active slots
    // give 10 / 4 = 2. An empty table has no active slot and prints 0.
    print_to(where,
             "Number of slots = %d, Number of active slots = %d\nLongest chain = %d, Average "
             "chain over active slots = %d\n",
             table->number_of_slots, active, longest,
             active == 0 ? 0 : table->number_of_keys / active);
    if (detail == 1)
        return RT_HASH_VALID_TABLE;

    // The output choice is widened to pointer size and passed as the user pointer;
    // rt_hash_print_entry turns it back. That callback makes no lookup, so the table cannot grow
    // under the walk.
    RT_HASH_iterate_table(table, rt_hash_print_entry,
                          reinterpret_cast<void *>(static_cast<intptr_t>(where)));
    return RT_HASH_VALID_TABLE;
}

int RT_HASH_print_all_statistics(int where, int detail) {
    // The headings below are printed before any table is reached, so the check in
    // RT_HASH_print_statistics would come too late for them.
    if (where != 0 && where != 1)
        ERROR_internal(kSource, __LINE__, "RT_HASH_print_all_statistics passed bad where %d",
                       where);
    print_to(where, "\n\n-------------------RT_HASH--------------------------\n");
    print_to(where, "RT_HASH statistics for all currently defined tables.\n");
    print_to(where, "-------------------RT_HASH--------------------------\n");
    SM_statistics statistics;
    // The tables share one storage area, so these byte counts cover slot arrays, nodes, table
    // records and list entries together, not one table.
    SM_ask_area_statistics(module.area, &statistics);
    print_to(where,
             "\nRT_HASH Storage Manager usage: Maximum bytes in use: %d, Current bytes in use: "
             "%d\n",
             statistics.persistent.max_in_use, statistics.persistent.in_use);
    int number = 0;
    // The list starts with the newest table, so number 1 is the one created last. The numbers are
    // places in the list and shift when tables come or go.
    for (RT_HASH_list_entry *entry = module.tables; entry != nullptr; entry = entry->next) {
        print_to(where, "\n\nTable number: %d.\n", ++number);
        int result = RT_HASH_print_statistics(entry->table, where, detail);
        // A result other than RT_HASH_VALID_TABLE ends the report at that table and is handed to
        // the caller.
        if (result != RT_HASH_VALID_TABLE)
            return result;
    }
    return RT_HASH_VALID_TABLE;
}

} // extern "C"
