// Placeholder trace-back: the entry points exist with their signatures but
// write no frames, so a log entry is complete but for its frames.
#include "syss/error.h"

static FILE *default_trace_stream = nullptr;

extern "C" void ERROR_trace_back(FILE *stream) {
    if (!stream)
        stream = default_trace_stream;
    (void)stream;
}

extern "C" void ERROR_trace_set_output(FILE *stream) { default_trace_stream = stream; }

extern "C" int ERROR_routine_name(uint32_t, char *name) {
    if (name)
        name[0] = '\0';
    return 1;
}

extern "C" int ERROR_special_routine_name(uint32_t address, char *name) {
    return ERROR_routine_name(address, name);
}

extern "C" bool ERROR_get_stack(int, int max, int *count, uint32_t *) {
    if (count)
        *count = max <= 0 ? -1 : 0;
    return true;
}

extern "C" uint32_t ERROR_address_of_caller(void) { return 0; }
