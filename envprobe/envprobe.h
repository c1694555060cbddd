// envprobe: the workstation configuration checker.
//
// The program reports the host and the operating-system version, shows the
// version window, reads the X server's installation directory from the
// registry, notes the processors and verifies the files that a configuration
// file lists. It stands on the C runtime and the Windows API alone.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdio.h>

// Widths of the program's text fields, in characters (a buffer holds one
// more for the terminator). A longer text is cut to its field.
constexpr size_t EP_SCRATCH_MAX = 79;   // host name, version-window piece, key and value names
constexpr size_t EP_EXCEED_MAX = 511;   // the Exceed installation directory
constexpr size_t EP_PROCESSOR_MAX = 9;  // processor architecture and processor count
constexpr size_t EP_LINE_MAX = 199;     // a line of the configuration file
constexpr size_t EP_FILE_NAME_MAX = 19; // file name of a block header
constexpr size_t EP_KIND_MAX = 11;      // kind of a block header
constexpr size_t EP_DIRECTORY_MAX = 51; // directory of a block header
constexpr size_t EP_EXPANDED_MAX = 511; // a directory after its %NAME% references are expanded
constexpr size_t EP_PATH_MAX = 79;      // directory and file name joined
constexpr size_t EP_VERSION_MAX = 19;   // version text of a file or of a version line
constexpr size_t EP_STATUS_MAX = 19;    // status word of a version line
constexpr size_t EP_MESSAGE_MAX = 80;   // message of a version line

// Process-wide state, set up at start and kept until the program ends.
extern int ep_run_result;                           // exit code of a normal end
extern int ep_strict;                               // "-strict" was given
extern char ep_exceed_directory[EP_EXCEED_MAX + 1]; // from the registry head
extern char ep_processor_architecture[EP_PROCESSOR_MAX + 1];
extern char ep_processor_count[EP_PROCESSOR_MAX + 1];

// Text helpers (words.cpp).

// Copies the next word of *text (the characters up to the next blank, tab
// or line end) into out, at most width characters of it, and moves *text
// behind the whole word. Returns 0 when the text holds no further word
// (out is then empty).
int next_word(const char **text, char *out, size_t width);
// Copies at most width characters of text into out and terminates it.
void copy_cut(char *out, const char *text, size_t width);
// Reads an environment variable into out, cut to width characters.
// Returns 0 when the variable is not set (out is then empty).
int get_env(const char *name, char *out, size_t width);

// Registry head and processor checks (envprobe.cpp).
void check_configuration(const char *config_name);
int read_registry_string(HKEY key, const char *value_name, char *output);
[[noreturn]] void close_keys_and_exit(int code);

// Configuration blocks and file verification (verify.cpp).
int file_checksum(const char *path);
int check_file(const char *path, const char *kind, char *version, int *checksum);
void get_file_version(const char *path, char *output);
void expand_directory(const char *directory, char *output);
void check_blocks(FILE *config);
void check_version_line(const char *path, const char *line, int checksum, const char *version);
void record_result(const char *path, int matched, const char *version);
void report_unknown_versions(void);
