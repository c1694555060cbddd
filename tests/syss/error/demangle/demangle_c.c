/* The demangler reached from C through its public header. */
#include "syss/demangle.h"

bool demangle_from_c(const char *mangled, char *out, int *kind) {
    return ERROR_cxx_demangle(mangled, out, kind);
}
