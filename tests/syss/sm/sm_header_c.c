/* The storage manager's header is valid C. */
#include "syss/sm.h"

int sm_header_c_area_ids(void) {
    return SM_TRANSIENT_AREA + SM_PERSISTENT_AREA + SM_ALL_AREAS;
}
