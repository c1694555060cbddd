// Words of configuration lines and environment variables, cut to the
// fields that hold them.
#include "envprobe.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

int next_word(const char **text, char *out, size_t width) {
    const char *p = *text;
    while (*p && is_blank(*p))
        ++p;
    size_t n = 0;
    while (*p && !is_blank(*p)) {
        if (n < width)
            out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    *text = p;
    return n > 0;
}

void copy_cut(char *out, const char *text, size_t width) {
    size_t n = strlen(text);
    if (n > width)
        n = width;
    memcpy(out, text, n);
    out[n] = '\0';
}

int get_env(const char *name, char *out, size_t width) {
    // The value may be longer than its field: read it whole first.
    char small[256];
    char *buf = small;
    DWORD size = sizeof small;
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableA(name, buf, size);
        if (n == 0) {
            // An empty value is set; a missing one reports its own error.
            bool set = GetLastError() != ERROR_ENVVAR_NOT_FOUND;
            out[0] = '\0';
            if (buf != small)
                free(buf);
            return set;
        }
        if (n < size) {
            copy_cut(out, buf, width);
            if (buf != small)
                free(buf);
            return 1;
        }
        if (buf != small)
            free(buf);
        size = n;
        buf = static_cast<char *>(malloc(size));
        if (!buf) {
            out[0] = '\0';
            return 0;
        }
    }
}
