// Hash tables: the module's start, its error texts, the list of tables, and
// the creation and deletion of tables.
#include "rt_hash_private.h"

#include "syss/error.h"
#include "syss/sm.h"

namespace syss_rt_hash {

// Keeps the module's shared state and the life of each table. RT_HASH_init_module has to run
// first: it creates the storage area from which the area functions serve slot arrays, tables,
// nodes and list entries. Creation checks its arguments, allocates the slot array and the table,
// and links the finished table into the list that the report on all tables follows. Deletion
// releases the nodes, the slot array, the list entry and last the table.
Module module = {false, -1, nullptr};

namespace {

// The rows are registered without a count, so the row with the null text has to stay last. The
// array has static storage and so outlives the call that registers it.
constexpr ERROR_decode_row kErrorTexts[] = {
    {1470001, "RT_HASH can not create hash table"},
    {1470002, "RT_HASH can not delete hash table"},
    {1470003, "RT_HASH asked to add an existing key"},
    {1470004, "RT_HASH asked about missing key"},
    {1470005, "RT_HASH has a corrupt table"},
    {1470006, "RT_HASH has a valid table"},
    {1470007, "RT_HASH string key is too long"},
    {1470008, "RT_HASH table missing comparator"},
    {1470009, "RT_HASH module not initialized"},
    {1470010, "RT_HASH table does not have 3DVEC keys"},
    {0, nullptr},
};

int request_size(int64_t bytes) {
    // A plain cast could turn a huge size into a small one: 4,294,967,304 bytes would become 8,
    // and the caller would write past its block.
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
}

// Key size of a key type, data size of a data type; 0 for an unknown one.
int key_size_of(int key_type) {
    // Indexed by the key type, so the order must match the type constants, and a new type needs
    // both an entry here and a wider bound below. For strings the size is that of the whole
    // buffer, though copy_key stops at the terminator.
    static constexpr int kSizes[] = {RT_HASH_KEY_BUFFER_SIZE, 4, 12, 24, 4, 4, 16};
    return key_type >= 0 && key_type <= RT_HASH_4TAG_KEY ? kSizes[key_type] : 0;
}
int data_size_of(int data_type) {
    // Indexed by the data type in the same way. DataBuffer has to hold the largest of these, 24
    // bytes.
    static constexpr int kSizes[] = {4, 4, 12, 24, 4};
    return data_type >= 0 && data_type <= RT_HASH_POINTER_DATA ? kSizes[data_type] : 0;
}

} // namespace

void *area_alloc(int64_t bytes) {
    return SM_alloc_in_area(module.area, request_size(bytes));
}

void *area_realloc(void *block, int64_t bytes) {
    return SM_realloc_in_area(module.area, block, request_size(bytes));
}

void area_free(void *block) {
    SM_free(block);
}

void rt_hash_list_add(RT_HASH_table *table) {
    RT_HASH_list_entry *entry =
        static_cast<RT_HASH_list_entry *>(area_alloc(sizeof(RT_HASH_list_entry)));
    entry->table = table;
    entry->previous = nullptr;
    entry->next = module.tables;
    // The old head needs its back link, or removing it later would be taken for removing the head
    // and would drop the newer tables from the list.
    if (module.tables != nullptr)
        module.tables->previous = entry;
    module.tables = entry;
}

void rt_hash_list_remove(RT_HASH_table *table) {
    RT_HASH_list_entry *entry = module.tables;
    while (entry != nullptr && entry->table != table)
        entry = entry->next;
    // A table that is not in the list is passed over without an error.
    if (entry == nullptr)
        return;
    // An entry with no previous one is the head, so the list's start moves instead of a
    // neighbour's link.
    if (entry->previous != nullptr)
        entry->previous->next = entry->next;
    else
        module.tables = entry->next;
    if (entry->next != nullptr)
        entry->next->previous = entry->previous;
    area_free(entry);
}

} // namespace syss_rt_hash

using namespace syss_rt_hash;

extern "C" {

void RT_HASH_init_module(void) {
    // A second call must not create another area, as blocks and statistics go by the one recorded
    // here.
    if (module.initialised)
        return;
    module.area = SM_create_area("RT_HASH_AREA", 1024);
    ERROR_register_decoder_fn(RT_HASH_ERROR_BASE, 5000, ERROR__decode_in_table_fn, kErrorTexts);
    module.initialised = true;
}

RT_HASH_table *RT_HASH_create_table(int key_type, int data_type, RT_HASH_comparator comparator,
                                    RT_HASH_delete_fn delete_fn, void *user_data, int expected_keys,
                                    int desired_comparisons) {
    // Both counts must be at least 1: the slot formula divides by the second and takes 1 from the
    // first.
    if (expected_keys < 1)
        ERROR_internal(kSource, __LINE__, "Invalid number of keys: %d ", expected_keys);
    if (desired_comparisons < 1)
        ERROR_internal(kSource, __LINE__, "Invalid number of comp: %d ", desired_comparisons);
    if (!module.initialised)
        ERROR_raise(kSource, __LINE__, RT_HASH_NOT_INITIALIZED,
                    "RT_HASH has not been initialized. Need to call RT_HASH_init_module");
    // The types are checked before anything is allocated.
    int key_size = key_size_of(key_type);
    if (key_size == 0)
        ERROR_internal(kSource, __LINE__, "Bad key type %d", key_type);
    int data_size = data_size_of(data_type);
    if (data_size == 0)
        ERROR_internal(kSource, __LINE__, "Bad data type %d", data_type);

    // Rounded up without passing through expected + desired - 1.
    int32_t slots = (expected_keys - 1) / desired_comparisons + 1;

    // The slot array first: a request too large for the storage manager is
    // refused before anything else was taken.
    int64_t bytes = static_cast<int64_t>(slots) * static_cast<int64_t>(sizeof(RT_HASH_node *));
    // The slot count is the expected keys over the desired comparisons, rounded up: 10 keys at 3
    // comparisons give 9 / 3 + 1 = 4 slots.
    RT_HASH_node **slot_array = static_cast<RT_HASH_node **>(area_alloc(bytes));
    // A null head is what marks a slot as empty for the lookups and walks.
    memset(slot_array, 0, static_cast<size_t>(bytes));

    RT_HASH_table *table = static_cast<RT_HASH_table *>(area_alloc(sizeof(RT_HASH_table)));
    // Zeroing also starts the key count and the access, comparison and rehash counters at 0.
    memset(table, 0, sizeof *table);
    table->key_type = key_type;
    table->key_size = key_size;
    table->data_type = data_type;
    table->data_size = data_size;
    table->comparator = comparator;
    table->delete_fn = delete_fn;
    table->user_data = user_data;
    table->desired_comparisons = desired_comparisons;
    table->number_of_slots = slots;
    table->get_next_last_node = nullptr;
    // Slot 0 with no node makes the first RT_HASH_get_next start at the head of slot 0, so a new
    // table needs no rewind.
    table->get_next_last_slot = 0;
    table->slots = slot_array;

    // Linked in last, so the list holds only tables whose fields are filled in.
    rt_hash_list_add(table);
    return table;
}

void RT_HASH_delete_table(RT_HASH_table *table) {
    for (int32_t slot = 0; slot < table->number_of_slots; ++slot) {
        RT_HASH_node *node = table->slots[slot];
        while (node != nullptr) {
            if (table->delete_fn != nullptr) {
                KeyBuffer key;
                DataBuffer data;
                // The delete function gets copies, and it runs while the node and the table still
                // exist.
                rt_hash_copy_entry(table, node, key.bytes, data.bytes);
                table->delete_fn(table, key.bytes, data.bytes, table->user_data);
            }
            // Read before the node is released, since the link lies inside it.
            RT_HASH_node *next = node->next;
            area_free(node);
            node = next;
        }
    }
    // The array's address is read from the table, so the table itself has to go last.
    area_free(table->slots);
    rt_hash_list_remove(table);
    area_free(table);
}

int RT_HASH_ask_key_type(RT_HASH_table *table) {
    return table->key_type;
}

int RT_HASH_ask_data_type(RT_HASH_table *table) {
    return table->data_type;
}

int RT_HASH_ask_number_of_keys(RT_HASH_table *table) {
    return table->number_of_keys;
}

} // extern "C"
