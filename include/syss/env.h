/* Environment variables: lookup in the process environment and in the
 * definitions of the environment file, "$" expansion, setting variables,
 * listings, registry values, and the entry point for Fortran-style
 * callers. */
#ifndef SYSS_ENV_H
#define SYSS_ENV_H

#include <stdbool.h>

#include <windows.h>

#include "syss/cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENV_ERROR_BASE 1035000
#define ENV_NO_TRANSLATION 1035000
#define ENV_BUFFER_TOO_SMALL 1035001
#define ENV_IF_WITHOUT_ENDIF 1035002
#define ENV_EXTRA_ENDIF 1035003
#define ENV_INCLUDE_TOO_DEEP 1035004
#define ENV_INCLUDE_MISSING 1035005
#define ENV_NOT_INITIALIZED 1035006
#define ENV_SET_FAILED 1035007
#define ENV_FILE_MISSING 1035008
#define ENV_NULL_POINTER 1035009
#define ENV_ROOT_DIR_UNSET 1035010
#define ENV_NO_CLOSE_BRACE 1035011
#define ENV_NO_CLOSE_QUOTE 1035012

void ENV_init_module(void);
void ENV_qx_init(void);
int ENV_load_file(const char *path);
/* The text belongs to the process environment or to ENV. */
const char *ENV_translate_variable(const char *name);
/* A new string from SM_alloc, freed by the caller with SM_free. */
char *ENV_expand_name(const char *text, int *status);
void env_ftn_translate_variable_(const CMSG *name, const int *max_length, CMSG *value, int *status);
int ENV_set_variable(const char *name, const char *value);
void ENV_print_filtered(bool (*filter)(const char *name), void (*print)(const char *format, ...));
void ENV_print_all(void);
/* A new string in the persistent area, or NULL. */
char *ENV_translate_registry_variable(HKEY root, const char *subkey, const char *value_name);

#ifdef __cplusplus
}
#endif

#endif
