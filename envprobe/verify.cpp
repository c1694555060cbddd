// envprobe: the blocks of the configuration file, the checksum and version
// of each listed file, the verdicts and the closing warnings.
#include "envprobe.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A checked path for which at least one version line was compared.
struct CheckedFile {
    char path[EP_PATH_MAX + 1];
    char version[EP_VERSION_MAX + 1];
    int matched;
};

// The table keeps the order in which paths are first recorded. It starts
// with room for 50 entries and grows when a configuration lists more.
CheckedFile *checked_files = nullptr;
size_t checked_count = 0;
size_t checked_room = 0;

const char end_line[] = "<>\n";
const char version_value[] = "\\StringFileInfo\\040904E4\\FileVersion";

// Opens a file and sums its bytes modulo 32768. Returns 0 when the file
// cannot be opened.
int sum_file(const char *path, int *checksum) {
    *checksum = 0;
    FILE *f = fopen(path, "rb");
    if (!f)
        return 0;
    int sum = 0;
    int c;
    while ((c = getc(f)) != EOF)
        sum = (sum + c) % 32768;
    fclose(f);
    *checksum = sum;
    return 1;
}

// Appends at most width characters of text to out (of length *length,
// room for limit characters), cut at the limit.
void append_cut(char *out, size_t *length, size_t limit, const char *text, size_t width) {
    while (width > 0 && *text && *length < limit) {
        out[(*length)++] = *text++;
        --width;
    }
    out[*length] = '\0';
}

// Reads the integer word of a version line. Returns 0 unless the whole
// word is a decimal number.
int parse_checksum(const char *word, long *value) {
    char *end = nullptr;
    errno = 0;
    *value = strtol(word, &end, 10);
    return end != word && *end == '\0' && errno == 0;
}

} // namespace

int file_checksum(const char *path) {
    int checksum;
    sum_file(path, &checksum);
    return checksum;
}

void get_file_version(const char *path, char *output) {
    output[0] = '\0';
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0)
        return;
    void *info = malloc(size);
    if (!info)
        return;
    void *text = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoA(path, handle, size, info) &&
        VerQueryValueA(info, version_value, &text, &length) && text) {
        const char *v = static_cast<const char *>(text);
        size_t n = 0;
        while (n < length && n < EP_VERSION_MAX && v[n] != '\0')
            ++n;
        memcpy(output, v, n);
        output[n] = '\0';
    }
    free(info);
}

void expand_directory(const char *directory, char *output) {
    char expanded[EP_EXPANDED_MAX + 1];
    size_t length = 0;
    expanded[0] = '\0';
    const char *p = directory;
    while (*p) {
        const char *close = *p == '%' ? strchr(p + 1, '%') : nullptr;
        if (!close) {
            append_cut(expanded, &length, EP_EXPANDED_MAX, p, 1);
            ++p;
            continue;
        }
        // A reference %NAME%: the variable's value when it is set, the
        // reference as it stands otherwise. The text is never handed to a
        // command interpreter.
        char name[EP_EXPANDED_MAX + 1];
        size_t name_length = static_cast<size_t>(close - p - 1);
        copy_cut(name, p + 1, name_length < EP_EXPANDED_MAX ? name_length : EP_EXPANDED_MAX);
        char value[EP_EXPANDED_MAX + 1];
        if (name[0] && get_env(name, value, EP_EXPANDED_MAX))
            append_cut(expanded, &length, EP_EXPANDED_MAX, value, EP_EXPANDED_MAX);
        else
            append_cut(expanded, &length, EP_EXPANDED_MAX, p, static_cast<size_t>(close - p + 1));
        p = close + 1;
    }
    // The directory is the first word of the expansion: the text up to its
    // first blank or tab.
    const char *start = expanded;
    while (*start == ' ' || *start == '\t')
        ++start;
    size_t n = strcspn(start, " \t");
    copy_cut(output, start, n);
}

int check_file(const char *path, const char *kind, char *version, int *checksum) {
    version[0] = '\0';
    if (sum_file(path, checksum)) {
        get_file_version(path, version);
        return 1;
    }
    if (strcmp(kind, "CRITICAL") == 0) {
        printf("<ERROR> couldn't find %s\n\n", path);
        exit(1);
    }
    if (ep_strict)
        printf("<WARNING> couldn't find %s\n\n", path);
    return 0;
}

void check_blocks(FILE *config) {
    char line[EP_LINE_MAX + 1];
    while (fgets(line, sizeof line, config)) {
        // The block header: file name, kind and directory. A line without
        // words opens no block; a missing kind makes the file optional and
        // a missing directory leaves the file name alone.
        const char *p = line;
        char name[EP_FILE_NAME_MAX + 1];
        char kind[EP_KIND_MAX + 1];
        char directory_word[EP_DIRECTORY_MAX + 1];
        if (!next_word(&p, name, EP_FILE_NAME_MAX))
            continue;
        next_word(&p, kind, EP_KIND_MAX);
        next_word(&p, directory_word, EP_DIRECTORY_MAX);

        char directory[EP_EXPANDED_MAX + 1];
        if (strcmp(directory_word, "REGISTRY") == 0)
            copy_cut(directory, ep_exceed_directory, EP_EXPANDED_MAX);
        else
            expand_directory(directory_word, directory);

        char path[EP_PATH_MAX + 1];
        if (directory[0])
            snprintf(path, sizeof path, "%s\\%s", directory, name);
        else
            copy_cut(path, name, EP_PATH_MAX);

        char version[EP_VERSION_MAX + 1];
        int checksum = 0;
        int found = check_file(path, kind, version, &checksum);

        while (fgets(line, sizeof line, config)) {
            if (strcmp(line, end_line) == 0)
                break;
            if (found)
                check_version_line(path, line, checksum, version);
        }
    }
}

void check_version_line(const char *path, const char *line, int checksum, const char *version) {
    const char *p = line;
    char line_version[EP_VERSION_MAX + 1];
    char checksum_word[EP_LINE_MAX + 1];
    char status[EP_STATUS_MAX + 1];
    char architecture[EP_LINE_MAX + 1];
    long line_checksum = 0;
    if (!next_word(&p, line_version, EP_VERSION_MAX) ||
        !next_word(&p, checksum_word, EP_LINE_MAX) ||
        !parse_checksum(checksum_word, &line_checksum) || !next_word(&p, status, EP_STATUS_MAX) ||
        !next_word(&p, architecture, EP_LINE_MAX))
        return;
    // The message: the rest of the line after the blanks behind the
    // architecture, at most 80 characters with the line end among them.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    if (!*p)
        return;
    char message[EP_MESSAGE_MAX + 1];
    copy_cut(message, p, EP_MESSAGE_MAX);

    if (strcmp(architecture, ep_processor_architecture) != 0)
        return;
    if (line_checksum != checksum || strcmp(line_version, version) != 0) {
        record_result(path, 0, version);
        return;
    }
    int dual = strcmp(ep_processor_count, "2") == 0;
    if (strcmp(status, "VALID") == 0 || (dual && strcmp(status, "DUAL") == 0)) {
        printf("Verified ... %s(%s): %s\n", path, version, message);
    } else if (strcmp(status, "INVALID") == 0 || (dual && strcmp(status, "DUALINVALID") == 0)) {
        printf("<ERROR> Invalid version of %s(%s): %s\n", path, version, message);
        ep_run_result = 1;
    }
    record_result(path, 1, version);
}

void record_result(const char *path, int matched, const char *version) {
    for (size_t i = 0; i < checked_count; ++i) {
        if (strcmp(checked_files[i].path, path) == 0) {
            if (!checked_files[i].matched)
                checked_files[i].matched = matched;
            return;
        }
    }
    if (checked_count == checked_room) {
        size_t room = checked_room ? checked_room * 2 : 50;
        void *grown = realloc(checked_files, room * sizeof *checked_files);
        if (!grown)
            return;
        checked_files = static_cast<CheckedFile *>(grown);
        checked_room = room;
    }
    CheckedFile &entry = checked_files[checked_count++];
    copy_cut(entry.path, path, EP_PATH_MAX);
    copy_cut(entry.version, version, EP_VERSION_MAX);
    entry.matched = matched;
}

void report_unknown_versions(void) {
    for (size_t i = 0; i < checked_count; ++i)
        if (!checked_files[i].matched)
            printf("<WARNING> Unknown version of %s(%s)\n\n", checked_files[i].path,
                   checked_files[i].version);
}
