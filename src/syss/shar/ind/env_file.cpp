// The environment file: finding it, reading its lines (definitions with
// quoting and expansion, comments, "#if" on the operating system,
// "#include") and committing its definitions.
#include "syss/env.h"

#include "syss/error.h"
#include "syss/mach.h"
#include "syss/sm.h"

#include "env_private.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace syss_env {

Node *pending = nullptr;
int include_depth = 0;

} // namespace syss_env

namespace {

using syss_env::include_depth;
using syss_env::Node;
using syss_env::pending;

constexpr int kMaxDepth = 10;    // the top file counts as the first
constexpr int kLineBuffer = 256; // a line is read with at most 254 characters
constexpr int kLineRead = kLineBuffer - 1;
constexpr const char *kFileName = "qxrs_env.dat";

Node *pending_last = nullptr;
// The files of the load in progress, outermost first.
FILE *open_files[kMaxDepth];
int open_count = 0;

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_control(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

const char *skip_white(const char *p) {
    while (is_white(*p))
        ++p;
    return p;
}

void drop_pending() {
    for (Node *n = pending; n;) {
        Node *next = n->next;
        SM_free(n);
        n = next;
    }
    pending = nullptr;
    pending_last = nullptr;
}

// Ends the load, then raises the error.
[[noreturn]] __attribute__((format(printf, 4, 5))) void fail(const char *file, int line, int code,
                                                             const char *format, ...) {
    syss_env::abandon_load();
    va_list args;
    va_start(args, format);
    ERROR_vraise(file, line, code, format, args);
}

// Whether the word after "#if" names the machine's operating system: at
// least all but its last character agree, without regard to case, and a
// white-space character follows the agreeing ones.
bool condition_holds(const char *word) {
    if (!MACH_OS)
        MACH_init_module();
    const char *os = MACH_OS ? MACH_OS : "";
    size_t n = strlen(os);
    size_t k = 0;
    while (k < n && word[k] != '\0' &&
           tolower(static_cast<unsigned char>(word[k])) ==
               tolower(static_cast<unsigned char>(os[k])))
        ++k;
    return k + 1 >= n && is_white(word[k]);
}

void append_pending(const char *name, size_t name_length, const char *value) {
    size_t value_length = strlen(value);
    size_t size = sizeof(Node) + name_length + 1 + value_length + 1;
    Node *node = static_cast<Node *>(SM_alloc_persistent(static_cast<int>(size)));
    if (!node)
        return;
    node->next = nullptr;
    memcpy(node->text, name, name_length);
    node->text[name_length] = '=';
    memcpy(node->text + name_length + 1, value, value_length + 1);
    if (pending_last)
        pending_last->next = node;
    else
        pending = node;
    pending_last = node;
}

// A definition line: name, optional white space, "=", optional white
// space, the value. Anything else is ignored.
void read_definition(const char *p, int line, const char *path) {
    if (!(isalpha(static_cast<unsigned char>(*p)) || *p == '_'))
        return;
    const char *name = p;
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '_')
        ++p;
    size_t name_length = static_cast<size_t>(p - name);
    p = skip_white(p);
    if (*p != '=')
        return;
    p = skip_white(p + 1);

    // The value runs to the first white space or control character outside
    // quotes; quoted parts are taken as they are, without their quotes.
    char value[kLineBuffer];
    size_t length = 0;
    while (*p != '\0') {
        char c = *p;
        if (c == '"' || c == '\'') {
            const char *close = strchr(p + 1, c);
            if (!close)
                fail(__FILE_NAME__, __LINE__, ENV_NO_CLOSE_QUOTE,
                     c == '"' ? "Line %d of file %s is missing an ending \"\n"
                              : "Line %d of file %s is missing an ending '\n",
                     line, path);
            size_t part = static_cast<size_t>(close - p - 1);
            memcpy(value + length, p + 1, part);
            length += part;
            p = close + 1;
            continue;
        }
        if (is_white(c) || is_control(c))
            break;
        value[length++] = c;
        ++p;
    }
    value[length] = '\0';

    int status = 0;
    char *expanded = ENV_expand_name(value, &status);
    if (!expanded)
        fail(__FILE_NAME__, __LINE__, ENV_NO_TRANSLATION,
             "Line %d of file %s did not expand correctly\n %s expanded to NULL\n", line, path,
             value);
    if (!syss_env::find_in(pending, name, name_length))
        append_pending(name, name_length, expanded);
    SM_free(expanded);
}

void read_include(const char *p, int line, const char *path) {
    p = skip_white(p);
    const char *start = p;
    while (*p != '\0' && !is_white(*p))
        ++p;
    char name[kLineBuffer];
    size_t length = static_cast<size_t>(p - start);
    memcpy(name, start, length);
    name[length] = '\0';

    int status = 0;
    char *expanded = ENV_expand_name(name, &status);
    if (!expanded)
        fail(__FILE_NAME__, __LINE__, ENV_INCLUDE_MISSING,
             "The #include on line %d of file %s could not be expanded\n %s expanded to NULL\n",
             line, path, name);
    int result = ENV_load_file(expanded);
    SM_free(expanded);
    if (result != 0)
        fail(__FILE_NAME__, __LINE__, ENV_INCLUDE_MISSING,
             "The include file %s included in file %s does not exist\n", name, path);
}

// Tries one candidate file; the path is composed by the caller.
bool try_candidate(const char *directory) {
    size_t size = strlen(directory) + 1 + strlen(kFileName) + 1;
    char *path = static_cast<char *>(SM_alloc(static_cast<int>(size)));
    if (!path)
        return false;
    snprintf(path, size, "%s\\%s", directory, kFileName);
    bool loaded = ENV_load_file(path) == 0;
    SM_free(path);
    return loaded;
}

} // namespace

void syss_env::abandon_load() {
    while (open_count > 0)
        fclose(open_files[--open_count]);
    drop_pending();
    include_depth = 0;
}

extern "C" int ENV_load_file(const char *path) {
    if (include_depth == 0) {
        pending = nullptr;
        pending_last = nullptr;
    }
    ++include_depth;
    if (include_depth > kMaxDepth)
        fail(__FILE_NAME__, __LINE__, ENV_INCLUDE_TOO_DEEP,
             "A recursive #include was found in the environment file %s \n", path);
    FILE *file = path ? fopen(path, "r") : nullptr;
    if (!file) {
        --include_depth;
        return ENV_FILE_MISSING;
    }
    open_files[open_count++] = file;

    char buffer[kLineBuffer];
    int line = 0;
    int open_ifs = 0;
    while (fgets(buffer, kLineRead, file)) {
        ++line;
        const char *p = skip_white(buffer);
        if (*p != '#') {
            read_definition(p, line, path);
            continue;
        }
        if (p[1] == 'i' && p[2] == 'f') {
            if (condition_holds(skip_white(p + 3))) {
                ++open_ifs;
                continue;
            }
            // Skipped without being read, up to a line that begins with
            // "#endif" in its first column.
            int if_line = line;
            bool closed = false;
            while (fgets(buffer, kLineRead, file)) {
                ++line;
                if (strncmp(buffer, "#endif", 6) == 0) {
                    closed = true;
                    break;
                }
            }
            if (!closed)
                fail(__FILE_NAME__, __LINE__, ENV_IF_WITHOUT_ENDIF,
                     "A #if on line %d of file %s has no #endif\n", if_line, path);
        } else if (strncmp(p + 1, "endif", 5) == 0) {
            if (open_ifs == 0)
                fail(__FILE_NAME__, __LINE__, ENV_EXTRA_ENDIF,
                     "The #endif on line %d of file %s has no #if\n", line, path);
            --open_ifs;
        } else if (strncmp(p + 1, "include", 7) == 0) {
            read_include(p + 8, line, path);
        }
        // Any other line that begins with "#" is a comment.
    }

    fclose(file);
    --open_count;
    --include_depth;
    if (open_ifs > 0)
        fail(__FILE_NAME__, __LINE__, ENV_IF_WITHOUT_ENDIF, "A #if in file %s has no #endif\n",
             path);
    if (include_depth == 0 && pending) {
        pending_last->next = syss_env::committed;
        syss_env::committed = pending;
        pending = nullptr;
        pending_last = nullptr;
    }
    return 0;
}

extern "C" void ENV_qx_init(void) {
    if (const char *named = getenv("QXRS_ENV_FILE"))
        if (ENV_load_file(named) == 0)
            return;
    if (ENV_load_file(kFileName) == 0)
        return;
    // Candidates in a directory are composed in a buffer of their own
    // size, so that a long directory name is still tried.
    if (const char *home = getenv("HOME"))
        if (try_candidate(home))
            return;
    if (const char *root = getenv("QXRS_ROOT_DIR"))
        try_candidate(root);
}
