// Texts of the system-call error numbers: errno values offset by the
// range's base.
#include "syss/error.h"

#include <string.h>

namespace {

constexpr int kSystemCallBase = 1040000;

} // namespace

extern "C" const char *SYS_decode_error(int code, const void *) {
    return strerror(code - kSystemCallBase);
}
