// What the tests know of the test library's routines, and the debug data
// they write for it: the same routines described as ".sym", NB09 and
// program database data, and FPO records for the routines without a frame
// pointer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builders.h"
#include "tracedll.h"

namespace tm_ {

// Label addresses of a loaded image, relative to its load address.
struct Labels {
    std::map<std::string, uint32_t> rva;
    uint32_t section_base = 0;
    // Code offset of a label (from the first section), as debug data counts.
    uint32_t off(const std::string &name) const;
    uint32_t at(const std::string &name, uint32_t base) const { return base + rva.at(name); }
};

uint32_t section_base_of(const void *image);
Labels labels_of(const tw_label *table, const void *image);
// Labels of the test library, from a temporary load of the built file.
const Labels &dll_labels();

// The library's two modules of routines, with their lines.
std::vector<tb::Module> dll_modules(const Labels &l);
// FPO records of its routines without a frame pointer, and of the routine
// with the exception handler.
std::vector<tb::Fpo> dll_fpo(const Labels &l);

// The built library's bytes, and the text that marks its debug directory
// space (84 bytes).
tb::Bytes dll_image();
tb::Bytes dll_marker();
enum class Debug { nb09, nb10, none };
// A copy of the library with debug data: NB09 or an NB10 record naming
// `pdb` (always the last bytes of the file), with or without FPO records.
tb::Bytes dll_with(Debug kind, bool fpo, const std::string &pdb = "");

// Path of the build folder of the tests (where the library lies).
std::string build_dir();

} // namespace tm_
