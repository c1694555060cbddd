// Persistent storage for the decoder registry. The registry lives until
// the process ends; these two calls stand where the storage manager's
// persistent area (SM_alloc_persistent / SM_realloc_persistent) is used,
// and take the C heap until that area is available.
#pragma once

#include <stddef.h>
#include <stdlib.h>

namespace syss_error {

inline void *seam_alloc_persistent(size_t size) {
    return malloc(size);
}

inline void *seam_realloc_persistent(void *block, size_t size) {
    return realloc(block, size);
}

} // namespace syss_error
