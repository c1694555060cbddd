// Machine description: the table of machine representations, the basic
// type sizes and alignments, the checking level and the system queries.
#include "syss/mach.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <windows.h>

extern "C" {
// MACH_init_module fills these shared variables from constant tables, estimates the stack base and
// sets the current conversion to none; until it has run they are zero or null. The checking level
// and program name can be changed later through their setters. The system queries ask Windows
// afresh on each call and depend on none of this state.
MACH_representation MACH_representations[MACH_N_REPRESENTATIONS];
MACH_type_info MACH_type_information[MACH_N_TYPES];
int MACH_max_alignment;
int MACH_struct_alignment;
int MACH_union_alignment;
bool MACH_stack_grows_up;
void *MACH__stack_base;
const char *MACH_machine_name;
const char *MACH_OS;
int MACH__local_machine;
int MACH__checking_level;
}

namespace {

constexpr int BE = MACH_BIG_ENDIAN;
constexpr int LE = MACH_LITTLE_ENDIAN;

// Row numbers are stored in files as their machine format: the order is fixed.
constexpr MACH_representation known_representations[MACH_N_REPRESENTATIONS] = {
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "    "}, //  0
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, //  1
    {LE, MACH_VAX, MACH_VAX, MACH_ASCII, "DEC "},   //  2
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, //  3
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, //  4 portable form
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, //  5
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, //  6
    {LE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "ULT "}, //  7
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, //  8
    {BE, MACH_IBM, MACH_IBM, MACH_ASCII, "DG  "},   //  9
    {BE, MACH_IBM, MACH_IBM, MACH_EBCDIC, "IBM "},  // 10
    {BE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "UNX "}, // 11
    {LE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "ULT "}, // 12
    {LE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "ULT "}, // 13
    {LE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "ULT "}, // 14
    {LE, MACH_IEEE, MACH_IEEE, MACH_ASCII, "ULT "}, // 15 this machine
};

// Index of this machine's row in the table above: little-endian, IEEE and ASCII.
constexpr int local_machine = 15;

// Sizes and alignments of the basic types of this platform, as constants:
// files and other machines rely on these values, not on what the compiler
// of the day makes of a type. Rows 10 and 11 stay zero.
constexpr MACH_type_info known_types[10] = {
    {1, 1}, {1, 1}, {2, 2}, {4, 4}, {4, 4}, {4, 4}, {8, 8}, {1, 1}, {2, 8}, {4, 4},
};

// The stack base is estimated this far beyond a local of the start routine.
constexpr uintptr_t stack_base_margin = 2000;

// Longest name kept, without the terminator; the buffer below has one byte more.
constexpr size_t program_name_max = 128;
constexpr const char unknown_program_name[] = "*** Program name not known ***";

bool initialised = false;
char program_name[program_name_max + 1] = "*** Program name not known ***";

static_assert(sizeof(unknown_program_name) <= sizeof(program_name));

// Keeps large memory sizes from turning negative: 3 GB, 3221225472 bytes, is reported as
// 2147483647.
int clamp_to_int(SIZE_T value) {
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

} // namespace

// Only the first call has an effect; later calls keep the conversion, checking level and stack
// base as they are. The first call should come from near the start of the stack, since the base is
// estimated from this routine's frame.
extern "C" void MACH_init_module(void) {
    if (initialised)
        return;
    MACH__local_machine = local_machine;
    MACH_machine_name = "Intel x86/Windows NT";
    MACH_OS = "ix86wnt";

    for (int i = 0; i < MACH_N_REPRESENTATIONS; ++i)
        MACH_representations[i] = known_representations[i];

    MACH_stack_grows_up = false;
    // The address of a local stands for the current stack position. With the stack growing down,
    // the base is placed above it: a marker at 0x12FF00 gives 0x1306D0. MACH_is_address_on_stack
    // takes this as its outer limit.
    volatile char marker = 0;
    uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
    here = MACH_stack_grows_up ? here - stack_base_margin : here + stack_base_margin;
    MACH__stack_base = reinterpret_cast<void *>(here);

    for (int i = 0; i < 10; ++i)
        MACH_type_information[i] = known_types[i];
    MACH_struct_alignment = 1;
    MACH_union_alignment = 1;

    // Must follow the copy of the type table. The zero rows do not affect the maximum, which comes
    // to 8.
    MACH_max_alignment = 0;
    for (const MACH_type_info &row : MACH_type_information)
        if (row.alignment > MACH_max_alignment)
            MACH_max_alignment = row.alignment;

    // Needs the representations copied above, since it reads the row through the pointer. The same
    // row on both sides means that the converters leave data unchanged.
    MACH_set_conversion(&MACH_representations[local_machine], &MACH_representations[local_machine]);

    MACH__checking_level = 0;
    initialised = true;
}

// Returns the variable's text, or null when it is not set. Only exactly "0", "1" or "2" changes
// the level; "3" or "01" is returned but leaves the level alone. A call before MACH_init_module is
// undone by it, as that resets the level to 0.
extern "C" const char *MACH_set_checking_from_env(const char *name) {
    const char *value = getenv(name);
    if (!value)
        return nullptr;
    if (strcmp(value, "0") == 0)
        MACH__checking_level = 0;
    else if (strcmp(value, "1") == 0)
        MACH__checking_level = 1;
    else if (strcmp(value, "2") == 0)
        MACH__checking_level = 2;
    return value;
}

extern "C" MACH_representation_index MACH_ask_local_machine(void) {
    return local_machine;
}

// Returns the static buffer itself, so a later MACH_set_program_name changes the text behind a
// pointer already handed out.
extern "C" const char *MACH_ask_program_name(void) {
    return program_name;
}

// Null keeps the current name. A longer name is cut to 128 characters; strncpy writes no
// terminator in that case, so the last byte is set separately.
extern "C" void MACH_set_program_name(const char *name) {
    if (!name)
        return;
    strncpy(program_name, name, program_name_max);
    program_name[program_name_max] = '\0';
}

extern "C" int MACH_ask_page_size(void) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwPageSize);
}

// The granularity at which Windows places address-space reservations, which is coarser than the
// page size on x86.
extern "C" int MACH_ask_allocation_size(void) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwAllocationGranularity);
}

extern "C" int MACH_ask_physical_memory(void) {
    MEMORYSTATUS status;
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    return clamp_to_int(status.dwTotalPhys);
}

// A null pointer skips that result. The sizes are capped at INT_MAX, and the flag is false on
// every call.
extern "C" void MACH_ask_swap_details(int *total, int *available, bool *flag) {
    MEMORYSTATUS status;
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    if (total)
        *total = clamp_to_int(status.dwTotalPageFile);
    if (available)
        *available = clamp_to_int(status.dwAvailPageFile);
    if (flag)
        *flag = false;
}
