// Command-line arguments for Fortran-style callers: counted-string
// answers, and the argument vector of a main program that receives none,
// built from the process's command line.
#include "syss/arg.h"

#include "syss/error.h"
#include "syss/sm.h"

#include "../../../syss/shar/ind/ftn_copy.h"

#include <windows.h>

#include <string.h>

namespace {

constexpr int kCountedPart = 255; // words that begin later are dropped

bool vector_built = false;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" int arg_ftn_get_count_(void) {
    return ARG_get_count();
}

extern "C" int arg_ftn_get_argument_(const int *n, const int *max_length, CMSG *value) {
    if (!value)
        return ARG_ARGUMENT_NOT_FOUND;
    const char *text = n ? ARG_get_argument(*n) : nullptr;
    if (!text) {
        syss_shar::ftn_clear(value);
        return ARG_ARGUMENT_NOT_FOUND;
    }
    return syss_shar::ftn_copy_limited(text, max_length, value) ? ARG_BUFFER_TOO_SMALL : 0;
}

extern "C" int arg_ftn_get_switch_(const CMSG *name, const int *min_length, const int *max_length,
                                   CMSG *value) {
    if (!value)
        return ARG_SWITCH_NOT_FOUND;
    syss_shar::ftn_clear(value);
    if (!name)
        return CMSG_NULL_SOURCE;
    if (!syss_shar::ftn_name_ok(name))
        return CMSG_CORRUPT;
    char *work = static_cast<char *>(SM_alloc(name->length + 1));
    if (!work)
        return ARG_SWITCH_NOT_FOUND;
    memcpy(work, name->text, static_cast<size_t>(name->length));
    work[name->length] = '\0';
    int status = ARG_SWITCH_NOT_FOUND;
    const char *text = ARG_get_switch(work, min_length ? *min_length : 0, &status);
    SM_free(work);
    if (!text)
        return status;
    return syss_shar::ftn_copy_limited(text, max_length, value) ? ARG_BUFFER_TOO_SMALL : status;
}

extern "C" void arg_ftn_init_module_(void) {
    static bool started = false;
    if (started)
        return;
    started = true;
    ARG__wnt_get_command();
}

extern "C" void ARG__wnt_get_command(void) {
    if (vector_built)
        return;
    vector_built = true;

    const char *line = GetCommandLineA();
    if (!line)
        line = "";

    // Words are counted within the first part of the line; a word that
    // begins there is taken whole. Quotes have no meaning.
    int count = 0;
    for (int i = 0; i < kCountedPart && line[i] != '\0'; ++i)
        if (!is_blank(line[i]) && (i == 0 || is_blank(line[i - 1])))
            ++count;

    // One more entry than words: the vector ends with a null pointer.
    char **vector = static_cast<char **>(SM_alloc_persistent((count + 1) * sizeof(char *)));
    if (!vector)
        return;
    const char *p = line;
    for (int taken = 0; taken < count; ++taken) {
        while (is_blank(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
        vector[taken] = SM_string_ncopy_persistent(start, static_cast<int>(p - start));
    }
    vector[count] = nullptr;
    ARG_init_module(count, vector);
}

extern "C" void getarg_(void) {
    ERROR_internal(__FILE_NAME__, __LINE__, "FTN(getarg)() should never be referenced in WNT");
}
