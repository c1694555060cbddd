// Name demangler for routine names in the ARM (cfront) encoding.
//
// Everything lives on the call's stack. Every buffer travels with its
// capacity, and text that would not fit fails the decoding: nothing is ever
// cut or written past a buffer. Type lists nest (function, member and
// template types inside a list); the nesting is capped so that a name built
// to nest without end fails instead of exhausting the stack.
#include "syss/demangle.h"

#include "demangle_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace syss_demangle;

namespace {

constexpr int kNameLimit = ERROR_DEMANGLE_NAME_SIZE - 1; // counted, routine, class, cast
constexpr int kSignatureLimit = 255;
constexpr int kEntryLimit = 399; // one entry of a type list
constexpr int kPrefixLimit = 19; // pointer and reference prefix
constexpr int kArrayLimit = 127; // pending array text
constexpr int kMaxEntries = 64;  // the 64th entry of a list fails
// Type lists open at once in one decoding (each costs about 1.3 KB of stack).
// Every nested type adds at least four characters to the text, so a
// 255-character signature cannot hold more than this anyway.
constexpr int kMaxNesting = 64;
constexpr int kStoreSize = ERROR_DEMANGLE_OUT_SIZE;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// White space of the "C" locale, whatever locale the program has set.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A text in a caller's buffer of cap bytes; always NUL-terminated.
struct Text {
    char *s;
    int cap;
    int len;

    void reset(char *buffer, int size) {
        s = buffer;
        cap = size;
        len = 0;
        s[0] = '\0';
    }
    void cut(int n) {
        len = n;
        s[len] = '\0';
    }
    void clear() { cut(0); }
    bool put(const char *text, int n) {
        if (n < 0 || n > cap - 1 - len)
            return false;
        std::memmove(s + len, text, static_cast<size_t>(n));
        len += n;
        s[len] = '\0';
        return true;
    }
    bool put(const char *text) { return put(text, static_cast<int>(std::strlen(text))); }
    bool put(const Text &t) { return put(t.s, t.len); }
    bool put(char c) { return put(&c, 1); }
    // Inserts n characters at pos, moving the rest up.
    bool insert(int pos, const char *text, int n) {
        if (n > cap - 1 - len)
            return false;
        std::memmove(s + pos + n, s + pos, static_cast<size_t>(len - pos));
        std::memcpy(s + pos, text, static_cast<size_t>(n));
        len += n;
        s[len] = '\0';
        return true;
    }
    bool equals(const char *text) const { return std::strcmp(s, text) == 0; }
};

template <int N> struct Buffer {
    char data[N];
    Text text;
    Buffer() { text.reset(data, N); }
};

bool decode_list(const char *&p, Text &out, bool in_type, int depth, Text &suffix, int &kind,
                 int max_types, int level);

// A decimal length of 1 to 3 digits, then that many characters without white
// space. A length of 0 reads an empty name.
bool read_counted(const char *&p, Text &out) {
    if (!is_digit(*p))
        return false;
    const char *q = p;
    int n = 0;
    for (int digits = 0; digits < 3 && is_digit(*q); ++digits, ++q)
        n = n * 10 + (*q - '0');
    if (is_digit(*q) || *q == '\0' || n > kNameLimit)
        return false;
    for (int i = 0; i < n; ++i)
        if (q[i] == '\0' || is_space(q[i]))
            return false;
    out.clear();
    if (!out.put(q, n))
        return false;
    p = q + n;
    return true;
}

// Name__pt__<counted arguments> becomes Name<arguments>; the counted text is
// '_' followed by a type list, decoded as a list at nesting level `level`.
// Anything else leaves the name alone.
void rewrite_template(Text &name, int level) {
    const char *at = name.s;
    while ((at = std::strstr(at, "__pt__")) != nullptr && !is_digit(at[6]))
        at += 1;
    if (!at)
        return;
    Buffer<ERROR_DEMANGLE_NAME_SIZE> args, decoded, suffix;
    const char *p = at + 6;
    if (!read_counted(p, args.text) || args.text.s[0] != '_')
        return;
    const char *a = args.text.s + 1;
    int kind = 0;
    if (!decode_list(a, decoded.text, true, 0, suffix.text, kind, 0, level))
        return;
    int head = static_cast<int>(at - name.s);
    if (head + 2 + decoded.text.len > name.cap - 1)
        return;
    name.cut(head);
    name.put('<');
    name.put(decoded.text);
    name.put('>');
}

// A counted class name, rewritten when it is a template instance (whose
// arguments open a list at nesting level `level`).
bool read_class(const char *&p, Text &out, int level) {
    if (!read_counted(p, out))
        return false;
    rewrite_template(out, level);
    return true;
}

// State of one type list. The entries are kept one after the other in store;
// entry i spans start[i] to start[i + 1], and the entry being built runs from
// start[count] to the end of store. The store's capacity is kept at the end
// of the current entry's room, so every append honours the entry limit.
struct List {
    char store_data[kStoreSize];
    Text store;
    short start[kMaxEntries + 1];
    int count;
    int pointers;
    int references;
    char prefix_data[kPrefixLimit + 1];
    Text prefix;
    bool pending_const;
    char array_data[kArrayLimit + 1];
    Text array;
    bool has_array;

    List() {
        store.reset(store_data, kStoreSize);
        count = 0;
        start[0] = 0;
        pointers = references = 0;
        prefix.reset(prefix_data, sizeof prefix_data);
        pending_const = false;
        array.reset(array_data, sizeof array_data);
        has_array = false;
        room();
    }
    void room() { store.cap = std::min(kStoreSize, start[count] + kEntryLimit + 1); }
    // Throws away what the current entry holds so far.
    void restart_entry() { store.cut(start[count]); }
    void close_entry() {
        ++count;
        start[count] = static_cast<short>(store.len);
        room();
    }
    int entry_length(int i) const { return start[i + 1] - start[i]; }
    bool copy_entry(int i) { return store.put(store.s + start[i], entry_length(i)); }
    void clear_prefix() {
        prefix.clear();
        pointers = references = 0;
    }
    void clear_array() {
        array.clear();
        has_array = false;
    }
};

// A base type or a class name: const, the type, the prefix, the array.
bool close_plain(List &l, const char *text, int n, bool in_type, Text &suffix) {
    if (l.pending_const) {
        if (!l.store.put("const "))
            return false;
        l.pending_const = false;
    }
    if (!l.store.put(text, n) || !l.store.put(l.prefix))
        return false;
    l.clear_prefix();
    if (l.has_array) {
        if (in_type) {
            suffix.clear();
            if (!suffix.put(l.array))
                return false;
        } else if (!l.store.put(l.array)) {
            return false;
        }
        l.clear_array();
    }
    l.close_entry();
    return true;
}

// Moves the text from mid to the end of store in front of the text from
// first to mid.
void swap_parts(Text &t, int first, int mid) {
    std::rotate(t.s + first, t.s + mid, t.s + t.len);
}

// F: a function type; p stands after the F.
bool decode_function(const char *&p, List &l, bool in_type, int depth, int &kind, int level) {
    Text &t = l.store;
    l.restart_entry();
    int first = t.len;
    if (depth > 0 || in_type) {
        if (!t.put('(') || !t.put(l.prefix) || !t.put(l.array) || !t.put(')'))
            return false;
        l.clear_prefix();
        l.clear_array();
    }
    Buffer<ERROR_DEMANGLE_SUFFIX_SIZE> suffix;
    if (!t.put('(') || !decode_list(p, t, false, depth + 1, suffix.text, kind, 0, level + 1))
        return false;
    if (*p == '_') {
        ++p;
        int mid = t.len;
        if (!decode_list(p, t, true, depth + 1, suffix.text, kind, 0, level + 1))
            return false;
        int result = t.len - mid;
        swap_parts(t, first, mid);
        if (suffix.text.len > 0) {
            if (!t.insert(first + result, "(", 1) || !t.put(')') || !t.put(suffix.text))
                return false;
        }
    } else if (depth > 0) {
        return false;
    }
    if (!t.put(')'))
        return false;
    // The list goes on after the last character of a code: in a signature
    // the '_' that ended the return type is that character; in a type the
    // list stops at it.
    if (*p == '_' && !in_type)
        ++p;
    l.close_entry();
    return true;
}

// M: a pointer to member of a counted class; p stands after the M.
bool decode_member(const char *&p, List &l, int depth, int &kind, int level) {
    Buffer<ERROR_DEMANGLE_NAME_SIZE> cls;
    if (!read_counted(p, cls.text))
        return false;
    Text &t = l.store;
    l.restart_entry();
    int first = t.len;
    if (!t.put(cls.text) || !t.put("::*") || !t.put(l.prefix) || !t.put(l.array))
        return false;
    l.clear_prefix();
    l.clear_array();
    int mid = t.len;
    Buffer<ERROR_DEMANGLE_SUFFIX_SIZE> suffix;
    if (!decode_list(p, t, true, depth + 1, suffix.text, kind, 0, level + 1))
        return false;
    int member = t.len - mid;
    swap_parts(t, first, mid);
    if (suffix.text.len == 0) {
        if (!t.insert(first + member, " ", 1))
            return false;
    } else if (!t.insert(first + member, " (", 2) || !t.put(')') || !t.put(suffix.text)) {
        return false;
    }
    // The '_' that ended the member's type belongs to this code.
    if (*p == '_')
        ++p;
    l.close_entry();
    return true;
}

const char *base_type(char c) {
    for (const BaseType &b : kBaseTypes)
        if (b.code == c)
            return b.text;
    return nullptr;
}

bool decode_list(const char *&p, Text &out, bool in_type, int depth, Text &suffix, int &kind,
                 int max_types, int level) {
    suffix.clear();
    if (level > kMaxNesting)
        return false;
    List l;
    bool top_signature = depth == 0 && !in_type;
    while (*p != '\0' && *p != '_') {
        char c = *p;
        const char *text;
        if ((text = base_type(c)) != nullptr || is_digit(c)) {
            // A signature starts with a function, pointer, reference or
            // qualifier code.
            if (top_signature)
                return false;
            if (text) {
                ++p;
                if (!close_plain(l, text, static_cast<int>(std::strlen(text)), in_type, suffix))
                    return false;
            } else {
                Buffer<ERROR_DEMANGLE_NAME_SIZE> cls;
                if (!read_class(p, cls.text, level + 1) ||
                    !close_plain(l, cls.text.s, cls.text.len, in_type, suffix))
                    return false;
            }
            if (depth == 0 && in_type && max_types != 0 && l.count >= max_types)
                break;
        } else {
            ++p;
            switch (c) {
            case 'U':
                if (!l.store.put("unsigned "))
                    return false;
                break;
            case 'S':
                if (!l.store.put("signed "))
                    return false;
                break;
            case 'V':
                if (!l.store.put("volatile "))
                    return false;
                break;
            case 'C':
                l.pending_const = true;
                break;
            case 'P':
            case 'R': {
                char made[kPrefixLimit + 1];
                Text next;
                next.reset(made, sizeof made);
                if (!next.put(c == 'P' ? '*' : '&') || (l.pending_const && !next.put(" const")) ||
                    !next.put(l.prefix))
                    return false;
                l.prefix.clear();
                l.prefix.put(next);
                ++(c == 'P' ? l.pointers : l.references);
                l.pending_const = false;
                break;
            }
            case 'A': {
                int n = 0, digits = 0;
                for (; digits < 3 && is_digit(*p); ++digits, ++p)
                    n = n * 10 + (*p - '0');
                if (digits == 0 || *p != '_')
                    return false;
                ++p;
                if (l.pointers > 0 || l.references > 0) {
                    if (!l.array.put('(') || !l.array.put(l.prefix) || !l.array.put(')'))
                        return false;
                    l.clear_prefix();
                }
                char number[8];
                int w = std::snprintf(number, sizeof number, "[%d]", n);
                if (!l.array.put(number, w))
                    return false;
                l.has_array = true;
                break;
            }
            case 'F':
                if (!decode_function(p, l, in_type, depth, kind, level))
                    return false;
                break;
            case 'M':
                if (!decode_member(p, l, depth, kind, level))
                    return false;
                break;
            case 'T': {
                if (!is_digit(*p))
                    return false;
                int d = *p++ - '0';
                if (d < 1 || d > l.count)
                    return false;
                l.restart_entry();
                if (!l.copy_entry(d - 1))
                    return false;
                l.close_entry();
                break;
            }
            case 'N': {
                if (!is_digit(p[0]) || !is_digit(p[1]))
                    return false;
                int times = p[0] - '0', d = p[1] - '0';
                p += 2;
                if (d < 1 || d > l.count)
                    return false;
                for (int i = 0; i < times && l.count < kMaxEntries; ++i) {
                    l.restart_entry();
                    if (!l.copy_entry(d - 1))
                        return false;
                    l.close_entry();
                }
                break;
            }
            default:
                return false;
            }
        }
        if (l.count >= kMaxEntries)
            return false;
    }

    // Where the list stopped: the end always; "__" only in a type; a single
    // '_' inside a type or a nested list.
    if (*p == '_') {
        if (p[1] == '_' ? !in_type : !(in_type || depth > 0))
            return false;
    } else if (*p != '\0') {
        return false;
    }

    int before = out.len;
    for (int i = 0; i < l.count; ++i) {
        if ((i > 0 && !out.put(',')) || !out.put(l.store.s + l.start[i], l.entry_length(i))) {
            out.cut(before);
            return false;
        }
    }
    if (l.pending_const && !out.put(" const")) {
        out.cut(before);
        return false;
    }
    if (depth > 0) {
        bool void_first = l.count > 0 && l.entry_length(0) == 4 &&
                          std::memcmp(l.store.s + l.start[0], "void", 4) == 0;
        if (!void_first)
            kind += l.count;
    }
    return true;
}

// A row's text from character `from` on (empty past the row's end).
const char *row_from(const char *row, size_t from) {
    return row + std::min(from, std::strlen(row));
}

bool fail(char *out) {
    out[0] = '\0';
    return false;
}

} // namespace

extern "C" bool ERROR_cxx_demangle(const char *mangled, char *out, int *kind) {
    int scratch_kind = 0;
    if (!kind)
        kind = &scratch_kind;
    if (!out)
        return false;
    out[0] = '\0';
    if (!mangled)
        return false;

    // One leading underscore (added by the compiler to every C name) goes;
    // a name that begins with exactly two keeps them.
    const char *m = mangled;
    if (m[0] == '_' && ((m[1] != '_' && m[1] != '\0') || (m[1] == '_' && m[2] == '_')))
        ++m;
    const size_t len = std::strlen(m);

    Buffer<ERROR_DEMANGLE_NAME_SIZE> routine_buf, class_buf, cast_buf;
    Text &routine = routine_buf.text, &cls = class_buf.text, &cast = cast_buf.text;
    *kind = 0;
    size_t pos = 0;
    bool plain = false, separated = true, operator_found = false;

    // Operator codes: the six-character code (virtual table), then the
    // five-character codes, then the four-character codes.
    for (const char *row : kOperatorRows) {
        if (std::strncmp(row, m, 6) != 0 || m[6] != '_')
            continue;
        routine.put("operator");
        routine.put(row_from(row, 7));
        operator_found = true;
        if (routine.equals(kVirtualMarker)) {
            pos = 6;
            while (pos < len && m[pos] == '_') {
                pos += 2;
                if (pos > len)
                    return fail(out);
                const char *p = m + pos;
                Buffer<ERROR_DEMANGLE_NAME_SIZE> name;
                if (!read_class(p, name.text, 1) || !cast.put(name.text) || !cast.put(' '))
                    return fail(out);
                pos = static_cast<size_t>(p - m);
            }
        }
        break;
    }
    if (!operator_found) {
        for (const char *row : kOperatorRows) {
            if (std::strncmp(row, m, 5) != 0 || m[5] != '_')
                continue;
            routine.put("operator");
            routine.put(row_from(row, 6));
            pos = 7;
            operator_found = true;
            break;
        }
    }
    if (!operator_found) {
        for (const char *row : kOperatorRows) {
            if (std::strncmp(row, m, 4) != 0)
                continue;
            routine.put("operator");
            routine.put(row_from(row, 5));
            operator_found = true;
            if (routine.equals(kCastMarker)) {
                const char *p = m + 4;
                Buffer<ERROR_DEMANGLE_SUFFIX_SIZE> suffix;
                if (!decode_list(p, cast, true, 0, suffix.text, *kind, 1, 1))
                    return fail(out);
                pos = static_cast<size_t>(p - m) + 2;
            } else {
                pos = 6;
            }
            break;
        }
    }

    if (!operator_found) {
        // A plain name: the routine name ends at the first "__" that is
        // followed by a class name or by a signature.
        plain = true;
        size_t sep = len;
        for (size_t i = 0; i + 2 < len && sep == len; ++i) {
            if (m[i] != '_' || m[i + 1] != '_')
                continue;
            if (is_digit(m[i + 2])) {
                sep = i;
                break;
            }
            Buffer<kSignatureLimit + 1> scratch;
            Buffer<ERROR_DEMANGLE_SUFFIX_SIZE> suffix;
            const char *p = m + i + 2;
            int scan_kind = 0;
            if (decode_list(p, scratch.text, false, 0, suffix.text, scan_kind, 0, 1))
                sep = i;
        }
        separated = sep != len;
        if (is_digit(m[0])) {
            const char *p = m;
            if (!read_counted(p, routine))
                return fail(out);
            pos = static_cast<size_t>(p - m) + 2;
        } else {
            if (!separated || sep > static_cast<size_t>(kNameLimit) ||
                !routine.put(m, static_cast<int>(sep)))
                return fail(out);
            pos = sep + 2;
        }
    }

    // The class name, when one follows.
    if (pos >= len)
        return fail(out);
    if (is_digit(m[pos])) {
        const char *p = m + pos;
        if (!read_class(p, cls, 1))
            return fail(out);
        pos = static_cast<size_t>(p - m);
    }

    // The markers of constructor, destructor, conversion and virtual table.
    if (routine.equals(kConstructorMarker)) {
        routine.clear();
        routine.put(cls);
    } else if (routine.equals(kDestructorMarker)) {
        routine.clear();
        if (!routine.put('~') || !routine.put(cls))
            return fail(out);
    } else if (routine.equals(kCastMarker)) {
        routine.clear();
        if (!routine.put("operator ") || !routine.put(cast))
            return fail(out);
    }
    if (routine.equals(kVirtualMarker)) {
        routine.clear();
        if (!routine.put("virtual table ") || !routine.put(cast))
            return fail(out);
    }

    Text result;
    result.reset(out, ERROR_DEMANGLE_OUT_SIZE);
    if (plain && !separated) {
        // No signature follows.
        if (cls.len == 0) {
            *kind = 6;
            result.put(routine);
        } else {
            *kind = 1;
            if (!result.put(cls) || !result.put("::") || !result.put(routine) ||
                !result.put("()\n"))
                return fail(out);
        }
        return true;
    }

    *kind = 0;
    Buffer<kSignatureLimit + 1> signature;
    Buffer<ERROR_DEMANGLE_SUFFIX_SIZE> suffix;
    const char *p = m + pos;
    if (!decode_list(p, signature.text, false, 0, suffix.text, *kind, 0, 1))
        return fail(out);
    if (cls.len > 0) {
        if (!result.put(cls) || !result.put("::"))
            return fail(out);
        ++*kind;
    }
    if (!result.put(routine) || !result.put(signature.text))
        return fail(out);
    return true;
}

extern "C" bool ERROR__demangle_type(const char **cursor, char *out, bool in_type, int depth,
                                     char *suffix, int *kind, int max_types) {
    if (!cursor || !*cursor || !out || !suffix)
        return false;
    suffix[0] = '\0';
    const char *end = static_cast<const char *>(std::memchr(out, '\0', ERROR_DEMANGLE_OUT_SIZE));
    if (!end)
        return false;
    Text o{out, ERROR_DEMANGLE_OUT_SIZE, static_cast<int>(end - out)};
    Text s{suffix, ERROR_DEMANGLE_SUFFIX_SIZE, 0};
    int scratch_kind = 0;
    int k = kind ? *kind : scratch_kind;
    const char *p = *cursor;
    depth = std::clamp(depth, 0, kMaxNesting);
    if (!decode_list(p, o, in_type, depth, s, k, max_types, 1)) {
        o.cut(static_cast<int>(end - out));
        s.clear();
        return false;
    }
    *cursor = p;
    if (kind)
        *kind = k;
    return true;
}

extern "C" bool ERROR__demangle_counted_name(const char **cursor, char *out) {
    if (!cursor || !*cursor || !out)
        return false;
    Text o;
    o.reset(out, ERROR_DEMANGLE_NAME_SIZE);
    return read_counted(*cursor, o);
}

extern "C" void ERROR__demangle_template(char *name) {
    if (!name)
        return;
    const void *end = std::memchr(name, '\0', ERROR_DEMANGLE_NAME_SIZE);
    if (!end)
        return;
    Text t{name, ERROR_DEMANGLE_NAME_SIZE, static_cast<int>(static_cast<const char *>(end) - name)};
    rewrite_template(t, 1);
}
