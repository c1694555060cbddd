// Environment variables: lookup in the process environment and in the
// definitions of the environment file, "$" expansion, setting variables,
// listings and registry values.
#include "syss/env.h"

#include "syss/error.h"
#include "syss/sm.h"

#include "env_private.h"
#include "ftn_copy.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace syss_env {

// Definitions of completed loads. ENV_load_file puts each new load in front and find_in stops at
// the first match, so a later load hides older definitions of the same name.
Node *committed = nullptr;

// The name need not end in a NUL, since read_definition passes a slice of its line. Comparing the
// distance to the equals sign keeps PATH from matching an entry such as PATHEXT=x.
Node *find_in(Node *list, const char *name, size_t length) {
    for (Node *n = list; n; n = n->next) {
        const char *equals = strchr(n->text, '=');
        if (equals && static_cast<size_t>(equals - n->text) == length &&
            strncmp(n->text, name, length) == 0)
            return n;
    }
    return nullptr;
}

// The node text must hold an equals sign. append_pending writes one into each node and the names
// it gets contain none, so the first one ends the name.
const char *value_of(const Node *node) {
    return strchr(node->text, '=') + 1;
}

} // namespace syss_env

namespace {

using syss_env::Node;

constexpr int kErrorCount = 5000;
constexpr size_t kRegistryBuffer = 256;
// Expansion stops, as if it had failed, after this many substitutions or
// when the text grows past this length: a value that refers to itself
// would otherwise be substituted without end.
constexpr int kMaxSubstitutions = 1000;
// Tested only while a dollar sign remains, so a fully expanded text may still be longer than this.
constexpr size_t kMaxExpandedLength = 65535;

constexpr ERROR_decode_row env_texts[] = {
    {ENV_NO_TRANSLATION, "No Translation exists for environment variable"},
    {ENV_BUFFER_TOO_SMALL, "Fortran Buffer to Small for Translation"},
    {ENV_IF_WITHOUT_ENDIF, "A #if in the environment file has no #endif"},
    {ENV_EXTRA_ENDIF, "An extra #endif was found in the environment file"},
    {ENV_INCLUDE_TOO_DEEP, "A recursive #include loop was found in the environment file"},
    {ENV_INCLUDE_MISSING, "A #include specified a non-existent file"},
    {ENV_NOT_INITIALIZED, "The ENV module has not been initialized"},
    {ENV_SET_FAILED, "Unable to set variable due to system error"},
    {ENV_FILE_MISSING, "Environment file does not exist"},
    {ENV_NULL_POINTER, "Null pointer passed to ENV_set_variable"},
    {ENV_ROOT_DIR_UNSET, "QXRS_ROOT_DIR variable must be set"},
    {ENV_NO_CLOSE_BRACE, "No matching close brace found in environment file"},
    {ENV_NO_CLOSE_QUOTE, "No matching close quote found in environment file"},
    {0, nullptr},
};

bool module_started = false;

bool is_name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Replaces length characters at offset of text by the replacement; a new
// string, the old one is freed.
char *splice(char *text, size_t offset, size_t length, const char *replacement) {
    size_t old_length = strlen(text);
    size_t added = strlen(replacement);
    // For a/$X/b with offset 2, length 2 and the replacement foo this is 6 - 2 + 3 = 7. The last
    // copy then moves 6 - 2 - 2 + 1 = 3 bytes, /b and its NUL.
    size_t new_length = old_length - length + added;
    char *result = static_cast<char *>(SM_alloc(static_cast<int>(new_length + 1)));
    if (!result) {
        // The old text is freed on failure too, so the caller can overwrite its pointer with the
        // result in either case.
        SM_free(text);
        return nullptr;
    }
    memcpy(result, text, offset);
    memcpy(result + offset, replacement, added);
    memcpy(result + offset + added, text + offset + length, old_length - offset - length + 1);
    SM_free(text);
    return result;
}

// Queries a registry value, growing the buffer once when it is too small.
// On success *data is an SM block of *size bytes.
bool query_value(HKEY key, const char *value_name, DWORD *type, char **data, DWORD *size) {
    DWORD capacity = kRegistryBuffer;
    char *buffer = static_cast<char *>(SM_alloc(static_cast<int>(capacity)));
    if (!buffer)
        return false;
    DWORD got = capacity;
    LONG rc =
        RegQueryValueExA(key, value_name, nullptr, type, reinterpret_cast<BYTE *>(buffer), &got);
    // got now holds the size the value needs. If the value grows again before the second query,
    // that one fails as well and the function returns false.
    if (rc == ERROR_MORE_DATA) {
        SM_free(buffer);
        capacity = got;
        buffer = static_cast<char *>(SM_alloc(static_cast<int>(capacity + 1)));
        if (!buffer)
            return false;
        got = capacity;
        rc = RegQueryValueExA(key, value_name, nullptr, type, reinterpret_cast<BYTE *>(buffer),
                              &got);
    }
    if (rc != ERROR_SUCCESS) {
        SM_free(buffer);
        return false;
    }
    *data = buffer;
    *size = got;
    return true;
}

// A copy of the registry text with its NUL, also when the stored data
// lacks one.
char *terminated_copy(const char *data, DWORD size) {
    // strnlen stops at the first NUL or at size, whichever comes first, so data without a NUL is
    // not read past its end.
    return SM_string_ncopy(data, static_cast<int>(strnlen(data, size)));
}

} // namespace

extern "C" void ENV_init_module(void) {
    if (module_started)
        return;
    module_started = true;
    ERROR_register_decoder_fn(ENV_ERROR_BASE, kErrorCount, ERROR__decode_in_table_fn, env_texts);
}

// The process environment comes first, so a variable set there, also by ENV_set_variable,
// overrides the file definitions. Definitions of a load in progress are not searched here;
// ENV_expand_name does that itself. The result points into the environment or a node and is not
// the caller's to free.
extern "C" const char *ENV_translate_variable(const char *name) {
    if (!name)
        return nullptr;
    if (const char *value = getenv(name))
        return value;
    if (Node *node = syss_env::find_in(syss_env::committed, name, strlen(name)))
        return syss_env::value_of(node);
    if (strcmp(name, "QXRS_ROOT_DIR") == 0) {
        // The load's files are closed and its pending nodes dropped before the raise, because
        // control may not return to ENV_load_file to do it.
        if (syss_env::include_depth > 0)
            syss_env::abandon_load();
        ERROR_raise(__FILE_NAME__, __LINE__, ENV_ROOT_DIR_UNSET,
                    "You must set the value of QXRS_ROOT_DIR prior to running\n");
    }
    return nullptr;
}

// Replaces the first dollar reference and searches again from the start, so references inside
// substituted values are expanded too: with A as $B/x and B as c, $A becomes $B/x and then c/x.
// The caller releases the result with SM_free. An unknown variable becomes empty text and sets the
// status; a null result stands for null input, no memory, a missing close brace or a passed limit.
extern "C" char *ENV_expand_name(const char *text, int *status) {
    int ignored;
    if (!status)
        status = &ignored;
    *status = 0;
    if (!text)
        return nullptr;
    char *work = SM_string_copy(text);
    for (int substitutions = 0; work; ++substitutions) {
        char *dollar = strchr(work, '$');
        if (!dollar)
            return work;
        if (substitutions == kMaxSubstitutions || strlen(work) > kMaxExpandedLength) {
            SM_free(work);
            return nullptr;
        }
        size_t offset = static_cast<size_t>(dollar - work);
        const char *name_start;
        size_t name_length;
        size_t reference_length;
        if (dollar[1] == '{') {
            char *close = strchr(dollar + 2, '}');
            if (!close) {
                SM_free(work);
                return nullptr;
            }
            name_start = dollar + 2;
            name_length = static_cast<size_t>(close - name_start);
            // The 3 covers the dollar sign and both braces: ${AB} has a name of 2 and a reference
            // of 5, while $AB in the other branch has a reference of 3.
            reference_length = name_length + 3;
        } else {
            name_start = dollar + 1;
            name_length = 0;
            while (is_name_char(name_start[name_length]))
                ++name_length;
            reference_length = name_length + 1;
        }
        char *name = SM_string_ncopy(name_start, static_cast<int>(name_length));
        if (!name) {
            SM_free(work);
            return nullptr;
        }
        // Pending definitions are the last resort. They let a line of the environment file refer
        // to names defined earlier in the same load, before anything is committed.
        const char *value = ENV_translate_variable(name);
        if (!value)
            if (Node *node = syss_env::find_in(syss_env::pending, name, name_length))
                value = syss_env::value_of(node);
        SM_free(name);
        if (!value) {
            *status = ENV_NO_TRANSLATION;
            value = "";
        }
        // splice frees the old text. A null result ends the loop and leads to the null return
        // below.
        work = splice(work, offset, reference_length, value);
    }
    return nullptr;
}

extern "C" void env_ftn_translate_variable_(const CMSG *name, const int *max_length, CMSG *value,
                                            int *status) {
    int ignored;
    if (!status)
        status = &ignored;
    if (!value) {
        *status = CMSG_NULL_DESTINATION;
        return;
    }
    // Cleared before the remaining checks, so an error found by them does not leave an earlier
    // result in the value.
    syss_shar::ftn_clear(value);
    if (!name) {
        *status = CMSG_NULL_SOURCE;
        return;
    }
    if (!syss_shar::ftn_name_ok(name)) {
        *status = CMSG_CORRUPT;
        return;
    }
    // ENV_translate_variable needs a C string, but the name is counted. Its length serves as a
    // copy size only after ftn_name_ok has accepted it.
    char key[L_SPEC + 1];
    memcpy(key, name->text, static_cast<size_t>(name->length));
    key[name->length] = '\0';
    const char *text = ENV_translate_variable(key);
    if (!text) {
        *status = ENV_NO_TRANSLATION;
        return;
    }
    *status = syss_shar::ftn_copy_limited(text, max_length, value) ? ENV_BUFFER_TOO_SMALL : 0;
}

extern "C" int ENV_set_variable(const char *name, const char *value) {
    if (!name || !value)
        return ENV_NULL_POINTER;
    size_t length = strlen(name) + 1 + strlen(value);
    // For A and bc the length is 1 + 1 + 2 = 4 and the block 5 bytes. The block is persistent
    // because putenv may keep the pointer itself, and freeing it could then leave a dangling entry
    // in the environment.
    char *entry = static_cast<char *>(SM_alloc_persistent(static_cast<int>(length + 1)));
    if (!entry)
        return ENV_SET_FAILED;
    snprintf(entry, length + 1, "%s=%s", name, value);
    if (putenv(entry) != 0)
        return ENV_SET_FAILED;
    return 0;
}

extern "C" void ENV_print_filtered(bool (*filter)(const char *name),
                                   void (*print)(const char *format, ...)) {
    if (!print)
        return;
    print("Current environment variables\n");
    for (char **entry = _environ; entry && *entry; ++entry) {
        const char *equals = strchr(*entry, '=');
        if (!equals) {
            print("    %s\n", *entry);
            continue;
        }
        char *name = SM_string_ncopy(*entry, static_cast<int>(equals - *entry));
        if (!name)
            continue;
        // Without a filter each name is printed. The filter is asked about process variables only,
        // not about the configuration variables below.
        if (!filter || filter(name))
            print("    %-32s %s\n", name, equals + 1);
        SM_free(name);
    }
    print("Current configuration variables\n");
    for (Node *n = syss_env::committed; n; n = n->next) {
        const char *equals = strchr(n->text, '=');
        char *name = SM_string_ncopy(n->text, static_cast<int>(equals - n->text));
        if (!name)
            continue;
        // Prints the value in effect, not the node's own text: a process variable of the same name
        // wins, and a name committed by two loads appears twice with the same value.
        print("    %-32s %s\n", name, ENV_translate_variable(name));
        SM_free(name);
    }
}

extern "C" void ENV_print_all(void) {
    for (Node *n = syss_env::committed; n; n = n->next) {
        const char *equals = strchr(n->text, '=');
        char *name = SM_string_ncopy(n->text, static_cast<int>(equals - n->text));
        if (!name)
            continue;
        printf("Value of %s \t is   %s\n", name, ENV_translate_variable(name));
        SM_free(name);
    }
}

extern "C" char *ENV_translate_registry_variable(HKEY root, const char *subkey,
                                                 const char *value_name) {
    HKEY key;
    if (RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return nullptr;
    DWORD type = 0;
    char *data = nullptr;
    DWORD size = 0;
    bool ok = query_value(key, value_name, &type, &data, &size);
    // Closed before the result is examined, so the key is released on both paths.
    RegCloseKey(key);
    if (!ok)
        return nullptr;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        SM_free(data);
        return nullptr;
    }
    char *text = terminated_copy(data, size);
    SM_free(data);
    if (!text)
        return nullptr;
    // This type holds Windows percent references, which the system call expands; dollar references
    // are left alone.
    if (type == REG_EXPAND_SZ) {
        DWORD capacity = kRegistryBuffer;
        char *expanded = static_cast<char *>(SM_alloc(static_cast<int>(capacity)));
        DWORD needed = expanded ? ExpandEnvironmentStringsA(text, expanded, capacity) : 0;
        // The call returns the size it needs, NUL included. A result of 300 against 256 means the
        // text did not fit, and a second try gets a block of exactly 300. Zero stands for a failed
        // call or a failed allocation.
        if (needed > capacity) {
            SM_free(expanded);
            capacity = needed;
            expanded = static_cast<char *>(SM_alloc(static_cast<int>(capacity)));
            needed = expanded ? ExpandEnvironmentStringsA(text, expanded, capacity) : 0;
        }
        // A failed expansion leaves the text as it is stored.
        if (needed != 0 && needed <= capacity) {
            SM_free(text);
            text = expanded;
        } else {
            SM_free(expanded);
        }
    }
    // The caller gets a persistent copy, while the working text, stored or expanded, is freed
    // here.
    char *result = SM_string_copy_persistent(text);
    SM_free(text);
    return result;
}
