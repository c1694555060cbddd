// The current conversion, shared by the converters of this folder.
#pragma once

struct mach_side {
    int byte_order;
    int float_rep;
    int double_rep;
    int char_set;
};

struct mach_conversion {
    mach_side source;
    mach_side destination;
};

// All zero at process start; set by MACH_set_conversion only.
extern mach_conversion mach_current;
