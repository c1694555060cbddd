/*
 * Describes the routines of tracedll.dll to the debug data builders and produces copies of the
 * library carrying that data. Label addresses come from the loaded image once and are kept as
 * plain numbers; dll_modules turns them into offsets from the first section, while dll_fpo uses
 * them relative to the image base. dll_with joins the chosen records and has them patched into a
 * copy of the library's bytes.
 */
#include "model.h"

#include <stdexcept>

#include "support/child.h"

namespace tm_ {

// Throws std::out_of_range for an unknown label, so a misspelt name fails at once instead of
// giving a wrong offset.
uint32_t Labels::off(const std::string &name) const {
    return rva.at(name) - section_base;
}

// Walks the PE headers: the dword at 60 locates the NT headers, whose signature and file header
// take 24 bytes. The optional header follows with the size stored at +20, then the first section
// header, whose virtual address lies at +12.
uint32_t section_base_of(const void *image) {
    const uint8_t *p = (const uint8_t *)image;
    uint32_t nt = *(const uint32_t *)(p + 60);
    uint16_t optional_size = *(const uint16_t *)(p + nt + 20);
    return *(const uint32_t *)(p + nt + 24 + optional_size + 12);
}

Labels labels_of(const tw_label *table, const void *image) {
    Labels l;
    l.section_base = section_base_of(image);
    // The table ends at the entry with a null name.
    for (const tw_label *t = table; t->name; t++)
        l.rva[t->name] = (uint32_t)((uintptr_t)t->address - (uintptr_t)image);
    return l;
}

std::string build_dir() {
    return syss_test::self_dir();
}

const Labels &dll_labels() {
    static Labels labels;
    static bool done = false;
    // done is set last, so a call that throws leaves the next one to try again.
    if (!done) {
        HMODULE h = GetModuleHandleA("tracedll.dll");
        bool loaded = false;
        if (!h) {
            h = LoadLibraryA((build_dir() + "\\tracedll.dll").c_str());
            loaded = true;
        }
        if (!h)
            throw std::runtime_error("cannot load tracedll.dll");
        auto table = (const tw_label *(*)(void))(void *)GetProcAddress(h, "tw_labels");
        labels = labels_of(table(), h);
        // Unload only after labels_of has read the table and headers, which lie inside the image.
        // The labels stay usable because they hold copied names and relative numbers. A library
        // that was already loaded is left alone.
        if (loaded)
            FreeLibrary(h);
        done = true;
    }
    return labels;
}

std::vector<tb::Module> dll_modules(const Labels &l) {
    auto o = [&](const char *name) { return l.off(name); };
    // A routine's length is the distance to its end label. tw_tail_call has the next routine's
    // start as its end.
    auto routine = [&](const char *name, const std::string &end, uint16_t type = 0x205) {
        return tb::Routine{name, o(name), o(end.c_str()) - o(name), type};
    };
    auto whole = [&](const char *name) { return routine(name, std::string(name) + "_end"); };
    tb::Module a;
    a.source = "C:\\build\\obj\\tw_chain.obj";
    a.object = "C:\\build\\lib\\tracedll.lib";
    a.offset = o("tw_plain_outer");
    a.length = o("tw_bp_inner_end") - a.offset;
    a.routines = {
        whole("tw_plain_outer"), whole("tw_plain_inner"), routine("tw_tail_call", "tw_after_tail"),
        whole("tw_after_tail"),  whole("tw_fpo_outer"),   whole("tw_fpo_inner"),
        whole("tw_bp_outer"),    whole("tw_bp_inner")};
    a.lines = {
        {o("tw_plain_outer"), 10},     {o("tw_plain_outer_ret"), 11}, {o("tw_plain_inner"), 20},
        {o("tw_plain_inner_ret"), 21}, {o("tw_tail_call"), 60},       {o("tw_after_tail"), 70},
        {o("tw_fpo_outer"), 30},       {o("tw_fpo_outer_ret"), 31},   {o("tw_fpo_inner"), 35},
        {o("tw_fpo_inner_ret"), 36},   {o("tw_bp_outer"), 50},        {o("tw_bp_outer_ret"), 51},
        {o("tw_bp_inner"), 55},        {o("tw_bp_inner_ret"), 56},    {o("tw_bp_inner_end"), 57}};
    tb::Module b;
    b.source = "D:\\work\\seh.fault.obj";
    b.object = "C:\\build\\lib\\tracedll.lib";
    b.offset = o("tw_seh_run");
    b.length = o("tw_bp_fault_end") - b.offset;
    b.routines = {routine("tw_seh_run", "tw_seh_run_end"), whole("tw_first_fault"),
                  routine("tw_fault", "tw_fault_end", 0x204), whole("tw_fpo_fault"),
                  whole("tw_bp_fault")};
    b.lines = {{o("tw_seh_run"), 40},
               {o("tw_seh_run_ret"), 41},
               {o("tw_seh_filter"), 42},
               {o("tw_seh_filter_ret"), 43},
               {o("tw_seh_run_end"), 44}};
    return {a, b};
}

std::vector<tb::Fpo> dll_fpo(const Labels &l) {
    // Unlike dll_modules, this takes starts from rva directly, without subtracting the section
    // base.
    auto fpo = [&](const char *name, const std::string &end, uint32_t locals, uint16_t params,
                   uint8_t prolog, uint8_t regs, bool seh, bool bp) {
        return tb::Fpo{
            l.rva.at(name), l.rva.at(end) - l.rva.at(name), locals, params, prolog, regs, seh, bp};
    };
    return {
        fpo("tw_fpo_outer", "tw_fpo_outer_end", 2, 1, 5, 2, false, false),
        fpo("tw_fpo_inner", "tw_fpo_inner_end", 1, 1, 4, 1, false, false),
        fpo("tw_bp_outer", "tw_bp_outer_end", 1, 1, 5, 2, false, true),
        fpo("tw_bp_inner", "tw_bp_inner_end", 0, 1, 1, 1, false, true),
        fpo("tw_seh_run", "tw_seh_run_end", 0, 3, 3, 1, true, true),
        fpo("tw_first_fault", "tw_first_fault_end", 0, 0, 0, 0, false, false),
        fpo("tw_fpo_fault", "tw_fpo_fault_end", 1, 0, 4, 1, false, false),
        fpo("tw_bp_fault", "tw_bp_fault_end", 2, 0, 8, 1, false, true),
    };
}

tb::Bytes dll_image() {
    // Read once per process; callers get their own copy to change.
    static tb::Bytes image = syss_test::read_file(build_dir() + "\\tracedll.dll");
    if (image.empty())
        throw std::runtime_error("cannot read tracedll.dll");
    return image;
}

tb::Bytes dll_marker() {
    return TW_DEBUG_SPACE_TEXT;
}

tb::Bytes dll_with(Debug kind, bool fpo, const std::string &pdb) {
    const Labels &l = dll_labels();
    std::vector<tb::DebugBlob> blobs;
    // FPO goes in first so that the CodeView blob, and with it the pdb name, ends the file.
    // Debug::none without FPO passes an empty list.
    if (fpo)
        blobs.push_back({3, tb::fpo_records(dll_fpo(l))});
    if (kind == Debug::nb09)
        blobs.push_back({2, tb::nb09(dll_modules(l))});
    else if (kind == Debug::nb10)
        blobs.push_back({2, tb::nb10(pdb)});
    return tb::patch_image(dll_image(), blobs, dll_marker(), 84);
}

} // namespace tm_
