/* Name demangler: turns a routine name that a C++ compiler encoded in the
 * ARM (cfront) scheme into readable text, for example bar__3FooFi into
 * Foo::bar(int). Names of C and of other encoding schemes are not decoded.
 * Pure text transformation on the caller's stack: no state, no heap. */
#ifndef SYSS_DEMANGLE_H
#define SYSS_DEMANGLE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room, in characters with the terminating NUL, that the caller gives. */
#define ERROR_DEMANGLE_OUT_SIZE 512    /* decoded name; also a type list's out */
#define ERROR_DEMANGLE_NAME_SIZE 128   /* a counted name, a template instance */
#define ERROR_DEMANGLE_SUFFIX_SIZE 128 /* the array suffix of a type list */

/* Decodes mangled into out (ERROR_DEMANGLE_OUT_SIZE characters). True when
 * the name was decoded; kind then holds the number of entries of the type
 * lists below the top level, one more for a class, or 6 for a name with
 * neither class nor signature. False leaves out empty. */
bool ERROR_cxx_demangle(const char *mangled, char *out, int *kind);

/* Decodes the type list at *cursor, appends it to out (entries separated by
 * ",") and advances the cursor. out holds ERROR_DEMANGLE_OUT_SIZE characters
 * in all, the text already in it included; suffix (ERROR_DEMANGLE_SUFFIX_SIZE)
 * receives the array suffix that belongs after a declarator. in_type: a type
 * or template arguments rather than a signature; depth: 0 outermost;
 * max_types: when not 0 at depth 0 with in_type, stop after that many
 * entries. On failure out, cursor and kind are left as they were. */
bool ERROR__demangle_type(const char **cursor, char *out, bool in_type, int depth, char *suffix,
                          int *kind, int max_types);

/* Reads a decimal length of 1 to 3 digits and that many characters into out
 * (ERROR_DEMANGLE_NAME_SIZE) and advances the cursor past them. */
bool ERROR__demangle_counted_name(const char **cursor, char *out);

/* Rewrites a template instance name in place (List__pt__2_i becomes
 * List<int>); name is a buffer of ERROR_DEMANGLE_NAME_SIZE characters. A name
 * that cannot be rewritten stays as it is. */
void ERROR__demangle_template(char *name);

#ifdef __cplusplus
}
#endif

#endif
