// envprobe: command line, start-up reports, the registry head of the
// configuration file and the processor checks.
#include "envprobe.h"

#include <stdlib.h>
#include <string.h>

int ep_run_result = 0;
int ep_strict = 0;
char ep_exceed_directory[EP_EXCEED_MAX + 1];
char ep_processor_architecture[EP_PROCESSOR_MAX + 1];
char ep_processor_count[EP_PROCESSOR_MAX + 1];

namespace {

// Null means not open. A failed open sets its handle back to null, so close_keys_and_exit closes
// only keys that were really opened.
HKEY root_key = nullptr;
HKEY sub_key = nullptr;
LONG last_registry_result = ERROR_SUCCESS;

struct RootLine {
    const char *line;
    HKEY key;
};

// The registry roots that line 1 may name, each with its line end.
const RootLine root_lines[] = {
    {"HKEY_USERS\n", HKEY_USERS},
    {"HKEY_LOCAL_MACHINE\n", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER\n", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT\n", HKEY_CLASSES_ROOT},
};

const char *const help_lines[] = {
    "\nenvprobe [-nowin] [-f configuration file] [-c file to be checksumed]\n\n",
    "-f\t Specify configuration file\n",
    "-c\t Specify file to be checksumed\n",
    "-nowin\t Don't popup the configuration window\n",
};

void print_help() {
    for (const char *line : help_lines)
        fputs(line, stdout);
}

// Runs the version window through the command interpreter and copies its
// standard output in pieces of at most 79 characters, each followed by a
// line end. A command that cannot be started is passed over.
void show_version_window() {
    FILE *pipe = _popen("winver", "r");
    if (!pipe)
        return;
    char piece[EP_SCRATCH_MAX + 1];
    // A piece keeps the line end that fgets read, so a short line of output is followed by an
    // empty one.
    while (fgets(piece, sizeof piece, pipe))
        printf("%s\n", piece);
    _pclose(pipe);
}

} // namespace

// Returns 1 with the text in output, or 0 with output untouched. The output buffer must hold
// EP_EXCEED_MAX + 1 characters.
int read_registry_string(HKEY key, const char *value_name, char *output) {
    char small[EP_EXCEED_MAX + 1];
    BYTE *data = reinterpret_cast<BYTE *>(small);
    DWORD type = 0;
    DWORD size = sizeof small;
    LONG result = RegQueryValueExA(key, value_name, nullptr, &type, data, &size);
    // The failed call has put the needed byte count into size. If malloc fails, data goes back to
    // small and result stays ERROR_MORE_DATA, so the read counts as failed and nothing is freed
    // below.
    if (result == ERROR_MORE_DATA) {
        // Longer than its field: read it whole, keep what fits.
        data = static_cast<BYTE *>(malloc(size + 1));
        if (data)
            result = RegQueryValueExA(key, value_name, nullptr, &type, data, &size);
        else
            data = reinterpret_cast<BYTE *>(small);
    }
    // Kept for close_keys_and_exit. A value of the wrong type still leaves ERROR_SUCCESS here, so
    // the installation hint is printed for it too.
    last_registry_result = result;
    int ok = 0;
    if (result != ERROR_SUCCESS) {
        // The installation hint of close_keys_and_exit follows.
    } else if (type != REG_SZ) {
        printf("\nError reading Exceed %s Key.\n", value_name);
        printf("Key is not of proper type.\n");
    } else {
        // The stored text need not end with its terminator.
        size_t n = 0;
        // size bounds the bytes read and EP_EXCEED_MAX the bytes written. "C:\X" stored with its
        // terminator has size 5 and stops at n = 4.
        while (n < size && n < EP_EXCEED_MAX && data[n] != '\0')
            ++n;
        memcpy(output, data, n);
        output[n] = '\0';
        ok = 1;
    }
    if (data != reinterpret_cast<BYTE *>(small))
        free(data);
    return ok;
}

void close_keys_and_exit(int code) {
    if (sub_key) {
        RegCloseKey(sub_key);
        sub_key = nullptr;
    }
    if (root_key) {
        RegCloseKey(root_key);
        root_key = nullptr;
    }
    // Denied access says nothing about whether the product is installed, so the hint is left out
    // in that case.
    if (last_registry_result != ERROR_ACCESS_DENIED && code == 1)
        printf("Exceed may not be properly installed.\n");
    exit(code);
}

// Returns only when the whole file has been worked through; an unopenable file or a failed
// registry step ends the process. A head line missing because the file ends early just skips its
// step.
void check_configuration(const char *config_name) {
    FILE *config = fopen(config_name, "r");
    if (!config) {
        printf("<ERROR> couldn't open configuration file %s\n\n", config_name);
        exit(1);
    }
    char line[EP_LINE_MAX + 1];
    char scratch[EP_SCRATCH_MAX + 1];

    // Line 1: the registry root, the whole line.
    if (fgets(line, sizeof line, config)) {
        for (const RootLine &root : root_lines) {
            if (strcmp(line, root.line) != 0)
                continue;
            last_registry_result = RegOpenKeyExA(root.key, nullptr, 0, KEY_ALL_ACCESS, &root_key);
            if (last_registry_result != ERROR_SUCCESS) {
                root_key = nullptr;
                printf("\nError attempting open of %s\n", line);
                printf("Error: %d\n", static_cast<int>(last_registry_result));
                close_keys_and_exit(1);
            }
            break;
        }
    }
    // Line 2: the sub-key under that root. Without a root there is no
    // handle to open it under.
    if (fgets(line, sizeof line, config)) {
        const char *p = line;
        next_word(&p, scratch, EP_SCRATCH_MAX);
        if (root_key)
            last_registry_result = RegOpenKeyExA(root_key, scratch, 0, KEY_READ, &sub_key);
        else
            last_registry_result = ERROR_INVALID_HANDLE;
        if (last_registry_result != ERROR_SUCCESS) {
            sub_key = nullptr;
            printf("\nError %d attempting open of Registry Key:%s\n",
                   static_cast<int>(last_registry_result), scratch);
            close_keys_and_exit(1);
        }
    }
    // Line 3: the value that names the Exceed installation directory.
    if (fgets(line, sizeof line, config)) {
        const char *p = line;
        next_word(&p, scratch, EP_SCRATCH_MAX);
        if (!read_registry_string(sub_key, scratch, ep_exceed_directory))
            close_keys_and_exit(1);
    }

    // Both must be set before check_blocks, because check_version_line compares them with the
    // version lines. An unset architecture becomes empty and then matches no version line.
    get_env("PROCESSOR_ARCHITECTURE", ep_processor_architecture, EP_PROCESSOR_MAX);
    get_env("NUMBER_OF_PROCESSORS", ep_processor_count, EP_PROCESSOR_MAX);
    // Compared as text, so only a count of exactly 2 warns; the same test lets DUAL and
    // DUALINVALID lines count in check_version_line.
    if (strcmp(ep_processor_count, "2") == 0)
        printf("WARNING WARNING DUAL PROCESSOR - Please check carefully !!!\n");

    printf("\n\n\nChecking libraries ...\n\n\n");
    check_blocks(config);
    fclose(config);
    // Has to wait for all blocks, since a later version line for the same path can still turn a
    // mismatch into a match.
    report_unknown_versions();
}

int main(int argc, char **argv) {
    const char *config_name = "config.ver";
    char scratch[EP_SCRATCH_MAX + 1];

    if (get_env("COMPUTERNAME", scratch, EP_SCRATCH_MAX))
        printf("Hostname:%s\n", scratch);

    OSVERSIONINFOA version;
    // Five 4-byte fields and a 128-character text make 148 bytes. GetVersionExA tells the record's
    // kind by this size, so it must be set before the call.
    static_assert(sizeof version == 148, "the version record is 148 bytes");
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version))
        printf("Windows NT Version %d.%d %s\n", static_cast<int>(version.dwMajorVersion),
               static_cast<int>(version.dwMinorVersion), version.szCSDVersion);

    int no_window = 0;
    int help = 0;
    int checksummed = 0;
    // Switches act from left to right and unknown words are ignored, as is a -c or -f with nothing
    // after it. Each -c prints its sum at once, 0 for a file that cannot be opened.
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (strcmp(word, "-c") == 0) {
            if (i + 1 < argc) {
                printf("%d\n", file_checksum(argv[++i]));
                checksummed = 1;
            }
        } else if (strcmp(word, "-f") == 0) {
            if (i + 1 < argc)
                config_name = argv[++i];
        } else if (strcmp(word, "-nowin") == 0) {
            no_window = 1;
        } else if (strcmp(word, "-strict") == 0) {
            ep_strict = 1;
        } else if (strcmp(word, "-help") == 0) {
            print_help();
            help = 1;
        }
    }

    if (!no_window && !help)
        show_version_window();
    // With -c the configuration is not checked, but the version window still appears unless -nowin
    // is given as well.
    if (!checksummed && !help)
        check_configuration(config_name);
    return ep_run_result;
}
