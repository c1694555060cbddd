// Test-side writers of the debug-data formats the trace-back reads: ".sym"
// files, CodeView NB09 data, NB10 records, program database 2.00 files and
// FPO records, plus a patcher that appends such data to a PE image and names
// it in the image's debug directory. They follow the published layouts; the
// hand-written hex fixtures beside the tests check the reader independently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tb {

using Bytes = std::string;

void put8(Bytes &b, uint8_t v);
void put16(Bytes &b, uint16_t v);
void put32(Bytes &b, uint32_t v);
void set16(Bytes &b, size_t at, uint16_t v);
void set32(Bytes &b, size_t at, uint32_t v);
uint32_t get32(const Bytes &b, size_t at);
uint16_t get16(const Bytes &b, size_t at);
void pad4(Bytes &b);

// Reads a hex fixture: two-digit hex bytes ("FF*12" repeats a byte 12
// times), 'text' for ASCII bytes, "@HEX" to move on to a position (zeros
// fill the gap), "#" comments to the end of the line. The result is as long
// as the highest position reached.
Bytes hex_fixture(const std::string &text);
// Reads a fixture file from the fixtures folder beside the test sources.
Bytes fixture_file(const std::string &name);

// A code range of an image as the debug data describes it. Offsets are code
// offsets: counted from the start of the image's first section.
struct Line {
    uint32_t offset;
    uint16_t line;
};
struct Routine {
    std::string name;
    uint32_t offset;
    uint32_t length;
    uint16_t type = 0x205; // S_GPROC32; 0x204 for S_LPROC32
};
struct Module {
    std::string source; // module (object) name as the data records it
    std::string object; // library or object name (program database only)
    uint32_t offset;    // its code: [offset, offset + length) of segment 1
    uint32_t length;
    std::vector<Routine> routines;
    std::vector<Line> lines; // ascending; the last pair ends the block
    bool has_stream = true;  // program database: a module stream at all
};

// CodeView symbol data (signature and procedure records) of a module.
Bytes cv_symbols(const Module &m);
// Line data of a module in the sstSrcModule layout (one file, one block).
Bytes cv_lines(const Module &m);

// A ".sym" file. `per_page` records per record page (at most 128).
Bytes sym_file(const std::vector<Module> &modules, uint32_t time_stamp, unsigned per_page = 128);

// CodeView NB09 data: signature, subsections and their directory.
Bytes nb09(const std::vector<Module> &modules);
// An NB10 record naming a program database.
Bytes nb10(const std::string &pdb_path, uint32_t signature = 0x3A5C0001, uint32_t age = 1);

struct PdbOptions {
    uint32_t page_size = 1024;
    uint32_t version = 19950623;
    bool scatter = false; // pages of each stream in descending order
};
Bytes pdb_file(const std::vector<Module> &modules, const PdbOptions &options = {});

struct Fpo {
    uint32_t start; // relative to the load address
    uint32_t length;
    uint32_t locals;
    uint16_t params;
    uint8_t prolog;
    uint8_t regs;
    bool seh = false;
    bool bp = false;
};
Bytes fpo_records(std::vector<Fpo> records);

// Appends each blob to a PE image and lists it in the debug directory (its
// type: 2 CodeView, 3 FPO). The directory goes into the image's reserved
// space of `space` bytes that begins with `marker`, in a loaded section.
struct DebugBlob {
    uint32_t type;
    Bytes data;
};
Bytes patch_image(const Bytes &image, const std::vector<DebugBlob> &blobs, const Bytes &marker,
                  size_t space);
// The image's TimeDateStamp, and a copy with another one.
uint32_t image_time_stamp(const Bytes &image);
Bytes with_time_stamp(const Bytes &image, uint32_t stamp);

} // namespace tb
