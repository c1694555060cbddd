/*
 * Builds debug data of several formats, and PE images patched to carry it, as byte strings in
 * memory. Numbers go in low byte first through the put, set and get helpers; where a position is
 * known only later, a zero is appended and overwritten once the target is reached. The blocks from
 * cv_symbols and cv_lines are the shared core, which sym_file, nb09 and pdb_file wrap in their own
 * directories and page layouts. The builders keep no state between calls and return new strings,
 * while the put, set and pad helpers change the string they are given.
 */
#include "builders.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "support/child.h"

namespace tb {

void put8(Bytes &b, uint8_t v) {
    b.push_back((char)v);
}
// Low byte first on any host: 0x1234 is appended as 34 12.
void put16(Bytes &b, uint16_t v) {
    put8(b, (uint8_t)v);
    put8(b, (uint8_t)(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, (uint16_t)v);
    put16(b, (uint16_t)(v >> 16));
}
// Overwrites in place, so both bytes must already exist; the index is not checked.
void set16(Bytes &b, size_t at, uint16_t v) {
    b[at] = (char)v;
    b[at + 1] = (char)(v >> 8);
}
void set32(Bytes &b, size_t at, uint32_t v) {
    set16(b, at, (uint16_t)v);
    set16(b, at + 2, (uint16_t)(v >> 16));
}
// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is signed.
uint16_t get16(const Bytes &b, size_t at) {
    return (uint16_t)((uint8_t)b[at] | ((uint8_t)b[at + 1] << 8));
}
uint32_t get32(const Bytes &b, size_t at) {
    return get16(b, at) | ((uint32_t)get16(b, at + 2) << 16);
}
// Aligns relative to the start of b, so the alignment survives embedding only if b itself is
// placed at a multiple of 4.
void pad4(Bytes &b) {
    while (b.size() % 4)
        put8(b, 0);
}

// Turns fixture text into bytes: two hex digits make a byte, an asterisk and a decimal count
// repeat it, quotes enclose literal text, @ with hex digits moves to a position, and # starts a
// remark. For example, 41*3 @5 'B' gives 41 41 41 00 00 42.
Bytes hex_fixture(const std::string &text) {
    Bytes out;
    size_t pos = 0, high = 0;
    auto emit = [&](char c) {
        // A position token moves pos without growing the output; the gap is filled with zeros
        // here, when the next byte arrives.
        if (pos >= out.size())
            out.resize(pos + 1, '\0');
        out[pos++] = c;
        high = std::max(high, pos);
    };
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n')
                i++;
        } else if (isspace((unsigned char)c)) {
            i++;
        } else if (c == '\'') {
            // Quoted text has no escapes and may hold # or @, since the whole run up to the
            // closing quote is consumed at once.
            size_t j = text.find('\'', i + 1);
            if (j == std::string::npos)
                throw std::runtime_error("unterminated text in fixture");
            for (size_t k = i + 1; k < j; k++)
                emit(text[k]);
            i = j + 1;
        } else if (c == '@') {
            size_t j = i + 1;
            while (j < text.size() && isxdigit((unsigned char)text[j]))
                j++;
            // With no digits behind the @, stoul throws std::invalid_argument.
            size_t at = std::stoul(text.substr(i + 1, j - i - 1), nullptr, 16);
            // Positions may only stay or move forward, so a fixture cannot overwrite bytes it has
            // already given.
            if (at < pos)
                throw std::runtime_error("fixture position goes backwards");
            pos = at;
            high = std::max(high, pos);
            i = j;
        } else {
            // Both digits of a byte must be adjacent; a lone digit is an error, not a small
            // number.
            if (i + 1 >= text.size() || !isxdigit((unsigned char)c) ||
                !isxdigit((unsigned char)text[i + 1]))
                throw std::runtime_error("bad token in fixture at " + std::to_string(i));
            char byte = (char)std::stoul(text.substr(i, 2), nullptr, 16);
            i += 2;
            size_t repeat = 1;
            // The asterisk must follow the byte directly. A count of 0 emits nothing.
            if (i < text.size() && text[i] == '*') {
                size_t j = i + 1;
                while (j < text.size() && isdigit((unsigned char)text[j]))
                    j++;
                repeat = std::stoul(text.substr(i + 1, j - i - 1));
                i = j;
            }
            while (repeat--)
                emit(byte);
        }
    }
    // A position token at the very end still counts: AA @4 yields four bytes, the last three zero.
    out.resize(high, '\0');
    return out;
}

Bytes fixture_file(const std::string &name) {
    // The fixtures lie in the source tree, reached through the drive that
    // maps the host's root.
    std::string path = std::string("Z:") + TRACE_FIXTURE_DIR + "/" + name;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    std::string text = syss_test::read_file(path);
    // An empty text is taken as a missing file, so a fixture file cannot be empty.
    if (text.empty())
        throw std::runtime_error("missing fixture " + path);
    return hex_fixture(text);
}

// ---- CodeView ----

Bytes cv_symbols(const Module &m) {
    // One length-prefixed record per routine behind a four-byte signature; a module without
    // routines gives the signature alone.
    Bytes b;
    put32(b, 1); // signature
    for (const Routine &r : m.routines) {
        Bytes rec;
        put16(rec, r.type);
        put32(rec, 0);        // parent
        put32(rec, 0);        // end
        put32(rec, 0);        // next
        put32(rec, r.length); // procedure length
        put32(rec, 0);        // debug start
        put32(rec, r.length); // debug end
        put32(rec, r.offset); // offset
        put16(rec, 1);        // segment
        put16(rec, 0);        // type index
        put8(rec, 0);         // flags
        // The count is a single byte, so a name must not exceed 255 characters.
        put8(rec, (uint8_t)r.name.size());
        rec += r.name;
        // The 2 stands for the length field put in front, which the stored length does not count.
        // A four-letter name makes 40 bytes, padded to 42, and 44 with the field.
        while ((rec.size() + 2) % 4)
            put8(rec, 0);
        put16(b, (uint16_t)rec.size());
        b += rec;
    }
    return b;
}

Bytes cv_lines(const Module &m) {
    // Module header: one file, one segment; then the file's block table and
    // its line block.
    Bytes b;
    put16(b, 1); // files
    put16(b, 1); // segments
    // Remembers where the file entry's position belongs; it is filled in after padding. The header
    // takes 18 bytes, so the entry starts at 20. Positions count from the start of this block, not
    // from the file that embeds it.
    size_t file_ref = b.size();
    put32(b, 0);        // position of the file entry
    put32(b, m.offset); // segment range
    put32(b, m.offset + m.length);
    put16(b, 1); // segment index
    pad4(b);
    set32(b, file_ref, (uint32_t)b.size());
    size_t file = b.size();
    put16(b, 1); // blocks
    put16(b, 0);
    size_t block_ref = b.size();
    put32(b, 0);
    put32(b, m.offset);
    put32(b, m.offset + m.length);
    put8(b, (uint8_t)m.source.size());
    b += m.source;
    pad4(b);
    (void)file;
    set32(b, block_ref, (uint32_t)b.size());
    put16(b, 1); // segment
    put16(b, (uint16_t)m.lines.size());
    // All offsets come first, then all line numbers, in the same order: entry n of one array
    // belongs to entry n of the other. An odd number of lines leaves two bytes to pad.
    for (const Line &l : m.lines)
        put32(b, l.offset);
    for (const Line &l : m.lines)
        put16(b, l.line);
    pad4(b);
    return b;
}

// ---- ".sym" ----

Bytes sym_file(const std::vector<Module> &modules, uint32_t time_stamp, unsigned per_page) {
    // Sorting a copy leaves the caller's order alone. The list must not be empty, as front and
    // back are used below, and per_page must lie between 1 and 128, the slots of a page.
    std::vector<Module> sorted = modules;
    std::sort(sorted.begin(), sorted.end(),
              [](const Module &a, const Module &b) { return a.offset < b.offset; });
    // Records: one per module, and an empty one for every gap behind a
    // module, so that a gap is covered by no source.
    struct Rec {
        uint32_t offset;
        Bytes name, symbols, lines;
    };
    std::vector<Rec> recs;
    for (size_t i = 0; i < sorted.size(); i++) {
        const Module &m = sorted[i];
        recs.push_back(
            {m.offset, m.source, cv_symbols(m), m.lines.empty() ? Bytes() : cv_lines(m)});
        uint32_t end = m.offset + m.length;
        // A module at 0x1000 of length 0x100 followed by one at 0x1200 gets an empty record at
        // 0x1100. Adjoining modules get none.
        if (i + 1 < sorted.size() && sorted[i + 1].offset > end)
            recs.push_back({end, "", "", ""});
    }
    uint32_t first = sorted.front().offset;
    uint32_t end = sorted.back().offset + sorted.back().length;
    // Rounds up: five records at two per page need three pages. The header has room for 252.
    size_t pages = (recs.size() + per_page - 1) / per_page;

    // Header and index pages are reserved first, so that record data can simply be appended behind
    // them. With three index pages the data starts at 8192.
    Bytes f(2048 * (1 + pages), '\0');
    set32(f, 0, 0x12345678);
    set32(f, 4, 0x100);
    set32(f, 8, time_stamp);
    set32(f, 16, first);
    set32(f, 20, end);
    for (size_t e = 0; e < 252; e++) {
        size_t at = 32 + 8 * e;
        if (e < pages) {
            set32(f, at, recs[e * per_page].offset);
            set32(f, at + 4, (uint32_t)(2048 * (1 + e)));
        } else {
            // The first unused entry holds the end address, which bounds the last page's range;
            // the entries after it are filler.
            set32(f, at, e == pages ? end : 0xFFFFFFFFu);
        }
    }
    for (size_t p = 0; p < pages; p++) {
        size_t page = 2048 * (1 + p);
        for (size_t s = 0; s < 128; s++) {
            size_t at = page + 16 * s;
            size_t k = p * per_page + s;
            // per_page may leave slots of a page unused, which spreads few records over several
            // pages.
            if (s >= per_page || k >= recs.size()) {
                set32(f, at, 0xFFFFFFFFu);
                continue;
            }
            const Rec &r = recs[k];
            set32(f, at, r.offset);
            // Must be read before the appends below, while the size is still the position where
            // this record's data will start.
            set32(f, at + 4, (uint32_t)f.size());
            set32(f, at + 8, (uint32_t)r.symbols.size());
            // The top byte is the name's length with its terminator, the lower 24 bits the size of
            // the line block: a.c with 0x30 bytes of lines gives 0x04000030. A gap record still
            // has a name of one byte, the terminator.
            set32(f, at + 12, ((uint32_t)(r.name.size() + 1) << 24) | (uint32_t)r.lines.size());
            f += r.name;
            f.push_back('\0');
            f += r.symbols;
            f += r.lines;
        }
    }
    return f;
}

// ---- NB09 / NB10 ----

Bytes nb09(const std::vector<Module> &modules) {
    Bytes b = "NB09";
    // Position of the directory, filled in once all the data is written.
    put32(b, 0);
    struct Entry {
        uint16_t type, module;
        uint32_t position, size;
    };
    std::vector<Entry> entries;
    // Pads before taking the position, so each block starts aligned; the recorded size leaves the
    // padding out. Positions count from the NB09 mark.
    auto add = [&](uint16_t type, uint16_t index, const Bytes &data) {
        pad4(b);
        entries.push_back({type, index, (uint32_t)b.size(), (uint32_t)data.size()});
        b += data;
    };
    for (size_t i = 0; i < modules.size(); i++) {
        const Module &m = modules[i];
        Bytes s;
        put16(s, 0); // overlay
        put16(s, 0); // library
        put16(s, 1); // segments
        s += "CV";
        put16(s, 1);
        put16(s, 0);
        put32(s, m.offset);
        put32(s, m.length);
        put8(s, (uint8_t)m.source.size());
        s += m.source;
        add(0x120, (uint16_t)(i + 1), s);
    }
    // A second pass, so that all module entries precede the symbol and line entries. Modules are
    // numbered from 1 in both.
    for (size_t i = 0; i < modules.size(); i++) {
        add(0x125, (uint16_t)(i + 1), cv_symbols(modules[i]));
        if (!modules[i].lines.empty())
            add(0x127, (uint16_t)(i + 1), cv_lines(modules[i]));
    }
    pad4(b);
    set32(b, 4, (uint32_t)b.size());
    // Sizes of the directory header and of one entry, which must match what is written below.
    put16(b, 16);
    put16(b, 12);
    put32(b, (uint32_t)entries.size());
    put32(b, 0);
    put32(b, 0);
    for (const Entry &e : entries) {
        put16(b, e.type);
        put16(b, e.module);
        put32(b, e.position);
        put32(b, e.size);
    }
    return b;
}

// To agree with a database from pdb_file, pass the signature 0x3A5C0001 and age 1 that it writes.
Bytes nb10(const std::string &pdb_path, uint32_t signature, uint32_t age) {
    Bytes b = "NB10";
    put32(b, 0);
    put32(b, signature);
    put32(b, age);
    b += pdb_path;
    b.push_back('\0');
    return b;
}

// ---- Program database 2.00 ----

Bytes pdb_file(const std::vector<Module> &modules, const PdbOptions &o) {
    const uint32_t ps = o.page_size;
    // Streams: 0 old table (empty), 1 information, 2 types, 3 debug
    // information, then one per module that has one.
    std::vector<Bytes> streams(4);
    put32(streams[1], o.version);
    put32(streams[1], 0x3A5C0001); // signature
    put32(streams[1], 1);          // age
    put32(streams[2], 19951122);   // type information: version and nothing else
    put32(streams[2], 56);
    Bytes mods, contributions;
    // Contributions are sorted by address through indices, because each names its module by its
    // place in the unsorted module list.
    std::vector<size_t> order(modules.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return modules[a].offset < modules[b].offset; });
    auto contribution = [&](Bytes &out, size_t i) {
        put16(out, 1);
        put16(out, 0);
        put32(out, modules[i].offset);
        put32(out, modules[i].length);
        put32(out, 0x60000020);
        put16(out, (uint16_t)i);
        put16(out, 0);
    };
    for (size_t i = 0; i < modules.size(); i++) {
        const Module &m = modules[i];
        Bytes syms = cv_symbols(m), lines = m.lines.empty() ? Bytes() : cv_lines(m);
        uint16_t sn = 0xFFFF;
        if (m.has_stream) {
            // Taken before the push, so it is the index of the stream about to be added; the first
            // is 4. Modules without a stream keep 0xFFFF and zero sizes.
            sn = (uint16_t)streams.size();
            // Symbols and lines share a stream; the two sizes written below tell where one ends
            // and the other begins.
            streams.push_back(syms + lines);
        }
        size_t start = mods.size();
        put32(mods, 0);
        contribution(mods, i);
        put16(mods, 0); // flags
        put16(mods, sn);
        put32(mods, m.has_stream ? (uint32_t)syms.size() : 0);
        put32(mods, m.has_stream ? (uint32_t)lines.size() : 0);
        put32(mods, 0); // FPO bytes
        put16(mods, 1); // files
        put16(mods, 0);
        put32(mods, 0);
        (void)start;
        mods += m.source;
        mods.push_back('\0');
        mods += m.object;
        mods.push_back('\0');
        // The 24 is the header that precedes these entries in the stream, so the padding aligns
        // them there.
        while ((mods.size() + 24) % 4)
            mods.push_back('\0');
    }
    for (size_t i : order)
        contribution(contributions, i);
    // Bound only after the module loop, whose push_back calls could have moved the streams and
    // left the reference dangling.
    Bytes &dbi = streams[3];
    put16(dbi, 0xFFFF);
    put16(dbi, 0xFFFF);
    put16(dbi, 0xFFFF);
    put16(dbi, 0);
    put32(dbi, (uint32_t)mods.size());
    put32(dbi, (uint32_t)contributions.size());
    put32(dbi, 0);
    put32(dbi, 0);
    dbi += mods;
    dbi += contributions;

    // Pages: 0 header, 1 free-page map, then the streams, then the table.
    uint32_t next_page = 2;
    std::vector<std::vector<uint16_t>> pages(streams.size());
    Bytes file(2 * ps, '\0');
    // Gives data the next free pages and returns their numbers in reading order. At page size
    // 1024, 2500 bytes placed from page 2 take pages 2, 3 and 4; scattered, the order is 4, 3, 2
    // and the last 452 bytes lie in page 2. Empty data takes no page.
    auto place = [&](const Bytes &data) {
        std::vector<uint16_t> list;
        uint32_t n = (uint32_t)((data.size() + ps - 1) / ps);
        for (uint32_t k = 0; k < n; k++)
            list.push_back((uint16_t)(next_page + k));
        if (o.scatter)
            std::reverse(list.begin(), list.end());
        next_page += n;
        file.resize((size_t)next_page * ps, '\0');
        for (uint32_t k = 0; k < n; k++) {
            size_t len = std::min<size_t>(ps, data.size() - (size_t)k * ps);
            // Both lengths are equal, so this overwrites in place and moves nothing behind it.
            file.replace((size_t)list[k] * ps, len, data, (size_t)k * ps, len);
        }
        return list;
    };
    for (size_t i = 0; i < streams.size(); i++)
        pages[i] = place(streams[i]);
    Bytes table;
    put32(table, (uint32_t)streams.size());
    for (const Bytes &s : streams) {
        put32(table, (uint32_t)s.size());
        put32(table, 0);
    }
    // The lists run together without counts; a reader splits them by the stream sizes given above.
    for (const auto &list : pages)
        for (uint16_t p : list)
            put16(table, p);
    // The table goes last because it holds the page lists of all streams. Its own pages are listed
    // in the header, where the list must fit within the first page.
    std::vector<uint16_t> table_pages = place(table);

    const char sig[] = "Microsoft C/C++ program database 2.00\r\n\x1a"
                       "JG\0";
    // The 44 bytes include the terminator that the compiler adds to the literal.
    file.replace(0, 44, sig, 44);
    set32(file, 44, ps);
    set16(file, 48, 1);                   // free-page map page
    set16(file, 50, (uint16_t)next_page); // pages in use
    set32(file, 52, (uint32_t)table.size());
    for (size_t k = 0; k < table_pages.size(); k++)
        set16(file, 60 + 2 * k, table_pages[k]);
    return file;
}

Bytes fpo_records(std::vector<Fpo> records) {
    std::sort(records.begin(), records.end(),
              [](const Fpo &a, const Fpo &b) { return a.start < b.start; });
    Bytes b;
    for (const Fpo &f : records) {
        put32(b, f.start);
        put32(b, f.length);
        put32(b, f.locals);
        put16(b, f.params);
        // Bits 0 to 7 hold the prolog, 8 to 10 the registers, 11 the seh flag and 12 the bp flag:
        // prolog 3, regs 2 and bp set give 0x1203.
        put16(b, (uint16_t)(f.prolog | (f.regs & 7) << 8 | (f.seh ? 1 : 0) << 11 |
                            (f.bp ? 1 : 0) << 12));
    }
    return b;
}

// ---- PE images ----

namespace {
struct Pe {
    size_t nt, optional, sections;
    unsigned section_count;
};
Pe parse_pe(const Bytes &image) {
    Pe p;
    p.nt = get32(image, 60);
    // The explicit length keeps the two zero bytes, which a plain literal would lose.
    if (image.compare(p.nt, 4, std::string("PE\0\0", 4)) != 0)
        throw std::runtime_error("not a PE image");
    p.section_count = get16(image, p.nt + 6);
    p.optional = p.nt + 24;
    // The optional header's size varies, so it is read from the image to find the section table
    // behind it.
    p.sections = p.optional + get16(image, p.nt + 20);
    return p;
}
} // namespace

// Writes a debug directory over the space that marker locates and appends the blobs to the file.
// The caller vouches for space_size; it is checked only against 28 bytes per entry.
Bytes patch_image(const Bytes &image, const std::vector<DebugBlob> &blobs, const Bytes &marker,
                  size_t space_size) {
    Bytes out = image;
    Pe pe = parse_pe(out);
    size_t space = out.find(marker);
    if (space == std::string::npos || blobs.size() * 28 > space_size)
        throw std::runtime_error("no room for a debug directory");
    uint32_t rva = 0;
    for (unsigned s = 0; s < pe.section_count; s++) {
        size_t h = pe.sections + 40 * s;
        uint32_t va = get32(out, h + 12), raw_size = get32(out, h + 16), raw = get32(out, h + 20);
        // Converts the file position to an address: with va 0x3000 and raw 0x800, space at 0x840
        // gives 0x3040.
        if (space >= raw && space < raw + raw_size)
            rva = va + (uint32_t)(space - raw);
    }
    if (!rva)
        throw std::runtime_error("debug directory space is in no section");
    for (size_t i = 0; i < blobs.size(); i++) {
        // Appending at the end moves nothing, so the header positions and space found earlier stay
        // valid.
        pad4(out);
        size_t e = space + 28 * i;
        set32(out, e, 0);     // characteristics
        set32(out, e + 4, 0); // time stamp
        set32(out, e + 8, 0); // versions
        set32(out, e + 12, blobs[i].type);
        set32(out, e + 16, (uint32_t)blobs[i].data.size());
        set32(out, e + 20, 0); // not loaded
        set32(out, e + 24, (uint32_t)out.size());
        out += blobs[i].data;
    }
    // Entry 6 of the data directories, which start 96 bytes into a 32-bit optional header, is the
    // debug directory. It needs the address, while the writes above used the file position.
    set32(out, pe.optional + 96 + 6 * 8, rva);
    set32(out, pe.optional + 96 + 6 * 8 + 4, (uint32_t)(28 * blobs.size()));
    return out;
}

uint32_t image_time_stamp(const Bytes &image) {
    // The stamp follows the four-byte signature, the machine and the section count.
    return get32(image, parse_pe(image).nt + 8);
}

// Works on a copy, and throws like parse_pe if the bytes are not a PE image.
Bytes with_time_stamp(const Bytes &image, uint32_t stamp) {
    Bytes out = image;
    set32(out, parse_pe(out).nt + 8, stamp);
    return out;
}

} // namespace tb
