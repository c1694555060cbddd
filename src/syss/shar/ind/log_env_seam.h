// The two variables that place and keep the system log ("QXRS_TMP_DIR",
// or the name set through sys_ftn_set_temp_directory_, and
// "QXRS_KEEP_SYSTEM_LOG") are looked up here. This stands where the
// environment module's ENV_translate_variable is used and answers from the
// process environment until that module is available.
#pragma once

#include <stdlib.h>

namespace syss_shar {

inline const char *seam_translate_variable(const char *name) {
    return name ? getenv(name) : nullptr;
}

} // namespace syss_shar
