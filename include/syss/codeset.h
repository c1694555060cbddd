/* Code sets: the 8-bit code set of the run (derived from the OEM code page
 * of the user's locale), the file code set, and the conversion of strings
 * between ISO 8859-5 in files and code page 866 on the console. */
#ifndef SYSS_CODESET_H
#define SYSS_CODESET_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int OM_codeset;

#define OM_CODESET_UNDETERMINED (-2)
#define OM_CODESET_UNSUPPORTED (-1)
#define OM_CODESET_CP437 0
#define OM_CODESET_CP850 1 /* also code page 1252 */
#define OM_CODESET_CP932 3
#define OM_CODESET_ISO8859_5 5
#define OM_CODESET_CP866 8
#define OM_CODESET_CP852 10
#define OM_CODESET_CP862 11

/* Sets the C library's locale from the user's environment (numbers stay in
 * the "C" form) and returns the code set of the user's OEM code page;
 * *codepage receives the code-page number as text, in a buffer that the
 * next call overwrites. */
OM_codeset TEXT_cs_get_codeset(const char **codepage);

OM_codeset OM_set_session_codeset(OM_codeset codeset);
OM_codeset OM_ask_session_codeset(void);
OM_codeset OM_set_file_codeset(OM_codeset codeset);

/* A string just read from a file, converted in place. */
void OM_convert_8bit_string_read(char *string);
/* A string to be written to a file: a new converted copy in the transient
 * area, owned by the caller, or the string itself when nothing converts. */
char *OM_convert_8bit_string_write(char *string);

#ifdef __cplusplus
}
#endif

#endif
