// Module list of the process and the debug information of its modules:
// which kind a module has, and the lookup of a code address in ".sym" files
// and CodeView NB09 data.
//
// Debug data comes from files on disk and is not trusted: every count,
// size and position read from it is checked against the bytes actually
// read, and a violation gives no result.
#include "trace.h"

#include <stdlib.h>
#include <string.h>

// Keeps a linked list of the loaded modules and turns a code address into module, source, routine,
// line and offset. The list must first be built by TRACE__init_module_list or
// ERROR_note_module_loaded, because GetModuleForPC searches it as it stands. TRACE__symbol_info
// finds the record, lets TRACE__load_debug_info choose one kind of debug data for it, and hands an
// offset within the first section to the reader for that kind. The readers end in the shared
// searches TRACE__find_procedure and TRACE__find_line. Open files and loaded buffers belong to the
// record until release_record drops them.
TRACE_module_record *TRACE__module_list = nullptr;
static TRACE_module_record *module_tail = nullptr;
static bool module_list_built = false;

// ---- Files ----

HANDLE TRACE__open_file(const char *name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void TRACE__close_file(HANDLE *file) {
    if (*file) {
        CloseHandle(*file);
        *file = nullptr;
    }
}

// Passing a high half makes the low half count as unsigned, so positions from 2 GB up are not
// taken as negative distances. The value INVALID_SET_FILE_POINTER can also be a valid low half, so
// only GetLastError tells failure apart.
static int seek_to(HANDLE file, uint32_t position) {
    LONG high = 0;
    DWORD low = SetFilePointer(file, (LONG)position, &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return 0;
    return 1;
}

// Returns the bytes actually read, which is fewer than n near the end of the file and 0 on
// failure. TRACE__load_debug_info relies on such short reads for records that end the file.
uint32_t TRACE__read_some(HANDLE file, void *buffer, uint32_t position, uint32_t n) {
    if (!file || !seek_to(file, position))
        return 0;
    DWORD got = 0;
    if (!ReadFile(file, buffer, n, &got, nullptr))
        return 0;
    return got;
}

// All or nothing, in contrast to TRACE__read_some. A request for zero bytes succeeds, which lets
// an empty CodeView directory pass.
int TRACE__read_at(HANDLE file, void *buffer, uint32_t position, uint32_t n) {
    return TRACE__read_some(file, buffer, position, n) == n;
}

uint64_t TRACE__file_size(HANDLE file) {
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    // A size of 0 on failure makes inside() reject each range of at least one byte.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return 0;
    return ((uint64_t)high << 32) | low;
}

// True when n bytes at position lie inside a file of the given size.
static bool inside(uint64_t position, uint64_t n, uint64_t file_size) {
    // The subtraction cannot wrap because the first test has passed, whereas position + n could.
    // With size 100, position 90 and n 20, the test is 20 <= 10 and fails.
    return position <= file_size && n <= file_size - position;
}

// ---- Module list ----

static void copy_name(char *out, const char *text, size_t max) {
    // The NUL comes on top of max characters, so out needs max + 1 bytes: 256 for a max of 255.
    size_t n = strnlen(text, max);
    memcpy(out, text, n);
    out[n] = '\0';
}

// Releases what a record holds of its debug data.
static void release_record(TRACE_module_record *r) {
    // Pointers are cleared and the state goes back to unchosen, so a second release does no harm
    // and the next lookup loads the data afresh. The positions found in the image headers stay in
    // the record for that purpose.
    TRACE__close_file(&r->image_file);
    TRACE__close_file(&r->sym_file);
    if (r->pdb) {
        TRACE__free_pdb(r->pdb);
        r->pdb = nullptr;
    }
    free(r->fpo_data);
    r->fpo_data = nullptr;
    r->state = TRACE_STATE_UNCHOSEN;
}

// Reads the headers of the mapped image, fills a record and then recurses into the imports. The
// record is linked before the recursion, so modules that import each other end at the early return
// for a known module.
void TRACE__add_module(HMODULE handle) {
    char path[256];
    DWORD n = GetModuleFileNameA(handle, path, sizeof path);
    if (n == 0)
        return;
    // A path that is too long is cut and n equals the buffer size, so the NUL then goes into byte
    // 255.
    path[n < sizeof path ? n : sizeof path - 1] = '\0';

    const uint8_t *image = (const uint8_t *)handle;
    if (TRACE__u16(image) != 0x5A4D)
        return;
    // The limit on the header offset keeps the signature read near the start of the image.
    uint32_t nt = TRACE__u32(image + 60);
    if (nt > 0x10000 || TRACE__u32(image + nt) != 0x00004550)
        return;
    const uint8_t *file_header = image + nt + 4;
    const uint8_t *optional = file_header + 20;
    uint32_t time_stamp = TRACE__u32(file_header + 4);
    uint16_t optional_size = TRACE__u16(file_header + 16);
    uint32_t size = TRACE__u32(optional + 56);
    uint32_t section_base = TRACE__u32(optional + optional_size + 12);
    // Data directories present in the optional header (PE32: from byte 96).
    uint32_t directories = 0;
    if (optional_size >= 96) {
        directories = TRACE__u32(optional + 92);
        // The claimed count is capped by what the optional header has room for: a size of 224
        // gives (224 - 96) / 8 = 16 directories.
        if (directories > (uint32_t)(optional_size - 96) / 8)
            directories = (uint32_t)(optional_size - 96) / 8;
    }

    // A record with this load address: the same module, or one loaded where
    // an unloaded module lay, whose stale record it takes over.
    TRACE_module_record *record = nullptr;
    for (TRACE_module_record *r = TRACE__module_list; r; r = r->next) {
        if (r->base == (uint32_t)handle) {
            // Path and time stamp must both match, since another build of the same file may have
            // been loaded at this address.
            if (strcmp(r->path, path) == 0 && r->time_stamp == time_stamp)
                return;
            record = r;
            break;
        }
    }
    // The copy is made before an old record is touched, so running out of memory here leaves that
    // record whole.
    char *copy = (char *)malloc(strlen(path) + 1);
    if (!copy)
        return;
    strcpy(copy, path);
    if (record) {
        release_record(record);
        free(record->path);
        // The link survives the clearing. Without it the records behind this one would be lost,
        // while module_tail could still point past the break.
        TRACE_module_record *next = record->next;
        memset(record, 0, sizeof *record);
        record->next = next;
    } else {
        record = (TRACE_module_record *)calloc(1, sizeof *record);
        if (!record) {
            free(copy);
            return;
        }
        if (module_tail)
            module_tail->next = record;
        else
            TRACE__module_list = record;
        module_tail = record;
    }
    record->path = copy;
    // The name points into the path copy, so it is not freed on its own and lives as long as the
    // path.
    const char *slash = strrchr(copy, '\\');
    record->name = slash ? slash + 1 : copy;
    record->base = (uint32_t)handle;
    record->size = size;
    record->section_base = section_base;
    record->time_stamp = time_stamp;

    // Debug directory: 28-byte entries; type 3 FPO records, type 2 CodeView.
    if (directories > 6) {
        // Directory 6 is the debug directory. Its address and size are checked against the image
        // size because the entries are read from memory.
        uint32_t rva = TRACE__u32(optional + 96 + 6 * 8);
        uint32_t bytes = TRACE__u32(optional + 96 + 6 * 8 + 4);
        if (rva && inside(rva, bytes, size)) {
            for (uint32_t off = 0; off + 28 <= bytes; off += 28) {
                const uint8_t *e = image + rva + off;
                uint32_t type = TRACE__u32(e + 12);
                if (type == 3) {
                    record->fpo_size = TRACE__u32(e + 16);
                    // This is a position in the file, not an address in the image, which is why
                    // the data is later read through image_file. If several entries have the same
                    // type, the last one stays.
                    record->fpo_position = TRACE__u32(e + 24);
                } else if (type == 2) {
                    record->codeview_position = TRACE__u32(e + 24);
                }
            }
        }
    }

    // Imports, depth first, until the first one that is not loaded.
    if (directories > 1) {
        uint32_t rva = TRACE__u32(optional + 96 + 8);
        uint32_t bytes = TRACE__u32(optional + 96 + 8 + 4);
        if (bytes == 0 || rva == 0)
            return;
        // Import descriptors take 20 bytes each and the list ends at one without a name. The
        // directory's byte count is tested only for zero and does not bound the loop; the image
        // size does.
        for (uint32_t d = rva; inside(d, 20, size); d += 20) {
            uint32_t name = TRACE__u32(image + d + 12);
            if (name == 0 || name >= size)
                return;
            const char *text = (const char *)image + name;
            // A result equal to the remaining bytes means that no NUL comes before the end of the
            // image, so the text cannot be passed on as a string.
            if (strnlen(text, size - name) == size - name)
                return;
            HMODULE imported = GetModuleHandleA(text);
            if (!imported)
                return;
            TRACE__add_module(imported);
        }
    }
}

void TRACE__init_module_list(void) {
    if (module_list_built)
        return;
    module_list_built = true;
    TRACE__add_module(GetModuleHandleA(nullptr));
}

extern "C" TRACE_module_record *GetModuleForPC(uint32_t address) {
    // One unsigned comparison tests both bounds. With base 0x400000 and size 0x5000, address
    // 0x404FFF gives 0x4FFF and matches, while 0x3FFFFF wraps to 0xFFFFFFFF and does not.
    for (TRACE_module_record *r = TRACE__module_list; r; r = r->next)
        if (address - r->base < r->size)
            return r;
    return nullptr;
}

uint32_t TRACE__module_base_for_pc(uint32_t address) {
    TRACE_module_record *r = GetModuleForPC(address);
    return r ? r->base : 0;
}

extern "C" bool ERROR_get_shared_library_range(int n, void **start, void **end, char *path) {
    // Modules count from 1, and an n below 1 also gives the first. The end is exclusive, and path
    // needs room for 256 bytes, the longest path a record can hold.
    TRACE_module_record *r = TRACE__module_list;
    for (int i = 1; r && i < n; i++)
        r = r->next;
    if (!r)
        return false;
    *start = (void *)r->base;
    *end = (void *)(r->base + r->size);
    strcpy(path, r->path);
    return true;
}

extern "C" bool ERROR_note_module_loaded(void *module) {
    TRACE__init_module_list();
    TRACE__add_module((HMODULE)module);
    // Success means that a record with this load address exists afterwards, whether it was added
    // now or was already there.
    for (TRACE_module_record *r = TRACE__module_list; r; r = r->next)
        if (r->base == (uint32_t)module)
            return true;
    return false;
}

extern "C" bool ERROR_shared_library_unloaded(void) {
    // The list is left alone on unloading; a stale record stays until TRACE__add_module reuses it
    // for a module at the same address.
    return true;
}

// ---- FPO records ----

void TRACE__load_fpo_data(TRACE_module_record *r) {
    if (r->fpo_position == 0 || r->fpo_size == 0 || r->fpo_data)
        return;
    if (!TRACE__open_image_file(r))
        return;
    // From here on a failure sets fpo_position to 0, so later calls return at once instead of
    // trying again. A file that could not be opened leaves it set, and the next call retries.
    if (!inside(r->fpo_position, r->fpo_size, TRACE__file_size(r->image_file))) {
        r->fpo_position = 0;
        return;
    }
    r->fpo_data = (TRACE_fpo_record *)malloc(r->fpo_size);
    if (!r->fpo_data) {
        r->fpo_position = 0;
        return;
    }
    if (!TRACE__read_at(r->image_file, r->fpo_data, r->fpo_position, r->fpo_size)) {
        free(r->fpo_data);
        r->fpo_data = nullptr;
        r->fpo_position = 0;
    }
}

// Binary search that needs records sorted by start and free of overlap. The size is in bytes, and
// a partial record at the end is ignored. A record with start 0x1000 and length 0x20 matches
// 0x101F, while 0x1020 moves the search to the right half.
const TRACE_fpo_record *TRACE__fpo_search(uint32_t relative, const TRACE_fpo_record *records,
                                          uint32_t size) {
    uint32_t lo = 0, hi = size / sizeof(TRACE_fpo_record);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const TRACE_fpo_record *f = &records[mid];
        if (relative < f->start)
            hi = mid;
        else if (relative - f->start >= f->length)
            lo = mid + 1;
        else
            return f;
    }
    return nullptr;
}

// Gives nothing until TRACE__load_fpo_data has run for the module, since the search does not load
// data itself.
const TRACE_fpo_record *TRACE__find_fpo(uint32_t address) {
    TRACE_module_record *r = GetModuleForPC(address);
    if (!r || !r->fpo_data)
        return nullptr;
    return TRACE__fpo_search(address - r->base, r->fpo_data, r->fpo_size);
}

// ---- Choosing the debug information ----

int TRACE__open_image_file(TRACE_module_record *r) {
    // The handle is kept in the record and shared by the FPO and CodeView readers, so callers must
    // not close it.
    if (r->image_file)
        return 1;
    r->image_file = TRACE__open_file(r->path);
    return r->image_file != nullptr;
}

// Tries a ".sym" file beside the image first, then the CodeView data the image names. The choice
// is made once, until release_record resets the state.
void TRACE__load_debug_info(TRACE_module_record *r) {
    if (r->state != TRACE_STATE_UNCHOSEN)
        return;

    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT], sym[_MAX_PATH];
    _splitpath(r->path, drive, dir, fname, ext);
    _makepath(sym, drive, dir, fname, ".sym");
    HANDLE h = TRACE__open_file(sym);
    if (h) {
        uint8_t head[32];
        // The time stamp has to equal that of the loaded image, so a ".sym" file left from another
        // build is passed over.
        if (TRACE__read_at(h, head, 0, sizeof head) && TRACE__u32(head) == 0x12345678 &&
            TRACE__u32(head + 4) == 0x100 && TRACE__u32(head + 8) == r->time_stamp) {
            r->sym_file = h;
            r->state = TRACE_STATE_SYM;
            return;
        }
        CloseHandle(h);
    }

    // Set before the remaining attempts, so each early return below leaves the module marked as
    // having no debug data and lookups do not repeat the work.
    r->state = TRACE_STATE_NONE;
    if (r->codeview_position == 0 || !TRACE__open_image_file(r))
        return;
    // The record's header first, then (for NB10) the name up to its NUL: a
    // record that ends the file is read whole however short it is.
    uint8_t head[16];
    uint32_t got = TRACE__read_some(r->image_file, head, r->codeview_position, sizeof head);
    if (got >= 8 && memcmp(head, "NB09", 4) == 0) {
        // The directory offset counts from the start of the CodeView data: data at 0x8000 with
        // offset 0x200 gives 0x8200. The sum is formed in 64 bits so that an overflow is seen
        // instead of wrapping.
        uint64_t directory = (uint64_t)r->codeview_position + TRACE__u32(head + 4);
        if (directory <= 0xFFFFFFFFu) {
            r->directory_position = (uint32_t)directory;
            r->state = TRACE_STATE_CODEVIEW;
        }
    } else if (got == 16 && memcmp(head, "NB10", 4) == 0) {
        char name[260];
        uint32_t n = TRACE__read_some(r->image_file, name, r->codeview_position + 16, sizeof name);
        if (n == 0 || memchr(name, '\0', n) == nullptr)
            return;
        r->pdb = TRACE__open_pdb(name);
        if (r->pdb)
            r->state = TRACE_STATE_PDB;
    }
}

// ---- Searches over CodeView data ----

int TRACE__find_procedure(const uint8_t *data, uint32_t size, uint32_t key, uint32_t x,
                          char *routine, int *offset) {
    // Walks the symbol records one by one. The key selects the procedure, but the offset is taken
    // from x: for start 0x100, length 0x20, x 0x120 and key 0x11F, the procedure matches with
    // offset 0x20. The routine buffer needs 256 bytes, as a name can have 255.
    if (size < 4)
        return 0;
    uint32_t p = 4; // the signature
    while (p + 2 <= size) {
        uint32_t length = TRACE__u16(data + p);
        // The length does not count its own two bytes, so a record at 4 with length 42 ends at 48.
        // Even a length of 0 moves on by two, so the loop ends.
        uint32_t end = p + 2 + length;
        if (end > size)
            return 0;
        if (length >= 2) {
            uint16_t type = TRACE__u16(data + p + 2);
            if (type == 0x204 || type == 0x205) {
                // The fixed part runs to byte 37, which holds the name length. It must lie within
                // the record before that byte is read.
                if (end < p + 38)
                    return 0;
                uint32_t name_length = data[p + 37];
                if (p + 38 + name_length > end)
                    return 0;
                uint32_t proc_length = TRACE__u32(data + p + 16);
                uint32_t start = TRACE__u32(data + p + 28);
                uint16_t segment = TRACE__u16(data + p + 32);
                if (segment == 1 && start <= key && key - start < proc_length) {
                    *offset = (int)(x - start);
                    memcpy(routine, data + p + 38, name_length);
                    routine[name_length] = '\0';
                    return 1;
                }
            }
        }
        p = end;
    }
    return 0;
}

int TRACE__find_line(const uint8_t *data, uint32_t size, uint32_t key, uint32_t x, int *line,
                     int *offset) {
    // Goes from a table of file positions to the blocks of each file and then to the offset and
    // line pairs of each block. All positions count from the start of data.
    if (size < 4)
        return 0;
    uint32_t files = TRACE__u16(data);
    if (4 + 4 * (uint64_t)files > size)
        return 0;
    for (uint32_t f = 0; f < files; f++) {
        uint32_t file = TRACE__u32(data + 4 + 4 * f);
        if (!inside(file, 4, size))
            return 0;
        uint32_t blocks = TRACE__u16(data + file);
        if (!inside(file + 4, 4 * (uint64_t)blocks, size))
            return 0;
        for (uint32_t b = 0; b < blocks; b++) {
            uint32_t block = TRACE__u32(data + file + 4 + 4 * b);
            if (!inside(block, 4, size))
                return 0;
            uint32_t segment = TRACE__u16(data + block);
            uint32_t pairs = TRACE__u16(data + block + 2);
            if (!inside(block + 4, 6 * (uint64_t)pairs, size))
                return 0;
            if (segment != 1 || pairs == 0)
                continue;
            const uint8_t *offsets = data + block + 4;
            // The offsets of a block come first, 4 bytes each, then the line numbers, 2 bytes
            // each. With 3 pairs the lines begin 12 bytes in and the block's arrays take 18.
            const uint8_t *lines = offsets + 4 * pairs;
            // Leaving the file here relies on its blocks being in ascending order of offset.
            if (TRACE__u32(offsets) > key)
                break; // on with the next file
            // A pair covers the code up to the next pair's offset, so the last one serves only as
            // an end. With offsets 0x10, 0x18 and 0x30, key 0x1A takes the second line.
            for (uint32_t k = 0; k + 1 < pairs; k++) {
                if (TRACE__u32(offsets + 4 * (k + 1)) > key) {
                    *line = TRACE__u16(lines + 2 * k);
                    *offset = (int)(x - TRACE__u32(offsets + 4 * k));
                    return 1;
                }
            }
        }
    }
    return 0;
}

// ---- ".sym" files ----

void TRACE__lookup_sym_file(TRACE_module_record *r, uint32_t key, uint32_t x, char *source,
                            char *routine, int *line, int *offset) {
    uint8_t page[2048];
    // Page 0 holds the covered range and an index that leads to a page of slots, and the slot
    // leads to the data. The same buffer serves both pages, so record_page is taken out before the
    // second read.
    if (!TRACE__read_at(r->sym_file, page, 0, sizeof page))
        return;
    uint32_t first = TRACE__u32(page + 16), end = TRACE__u32(page + 20);
    if (!(first <= key && key < end))
        return;

    // Index: 252 entries of {offset, page position} from byte 32.
    uint32_t e = 0;
    // Finds the last entry not above the key. The 252 entries fill the page exactly, 32 + 8 * 252
    // = 2048, so the bound keeps e + 1 inside it.
    while (e + 1 < 252 && TRACE__u32(page + 32 + 8 * (e + 1)) <= key)
        e++;
    uint32_t record_page = TRACE__u32(page + 32 + 8 * e + 4);
    if (!TRACE__read_at(r->sym_file, page, record_page, sizeof page))
        return;

    // Record page: 128 slots of 16 bytes.
    uint32_t s = 0;
    while (s < 127 && TRACE__u32(page + 16 * (s + 1)) <= key)
        s++;
    const uint8_t *slot = page + 16 * s;
    // The scan starts at slot 0 without testing it, so a key before the first slot is caught here.
    if (TRACE__u32(slot) > key)
        return;
    uint32_t position = TRACE__u32(slot + 4);
    uint32_t symbols = TRACE__u32(slot + 8);
    // One word holds two sizes: 0x0C000150 means a name of 12 bytes and 0x150 bytes of line data.
    uint32_t name_length = TRACE__u32(slot + 12) >> 24;
    uint32_t lines = TRACE__u32(slot + 12) & 0xFFFFFFu;
    uint64_t total = (uint64_t)name_length + symbols + lines;
    if (name_length == 0 || !inside(position, total, TRACE__file_size(r->sym_file)))
        return;
    uint8_t *data = (uint8_t *)malloc((size_t)total);
    if (!data)
        return;
    // The block holds name, symbols and lines in that order. The NUL must lie within the name
    // part, or copying the name would run on into the symbols.
    if (TRACE__read_at(r->sym_file, data, position, (uint32_t)total) &&
        memchr(data, '\0', name_length)) {
        copy_name(source, (const char *)data, 255);
        TRACE__find_procedure(data + name_length, symbols, key, x, routine, offset);
        TRACE__find_line(data + name_length + symbols, lines, key, x, line, offset);
    }
    free(data);
}

// ---- CodeView NB09 in the image ----

// Reads a subsection (position relative to the CodeView data) into a
// buffer of at least `size` bytes, or a new heap buffer; NULL on failure.
static uint8_t *read_subsection(TRACE_module_record *r, uint64_t file_size, uint32_t position,
                                uint32_t size, uint8_t *work, uint32_t work_size, uint8_t **heap) {
    uint64_t at = (uint64_t)r->codeview_position + position;
    if (!inside(at, size, file_size))
        return nullptr;
    uint8_t *buffer = work;
    if (size > work_size) {
        // The heap buffer of an earlier call is replaced, so a returned pointer is good only until
        // the next call. The caller frees the last one.
        free(*heap);
        *heap = (uint8_t *)malloc(size);
        if (!*heap)
            return nullptr;
        buffer = *heap;
    }
    if (!TRACE__read_at(r->image_file, buffer, (uint32_t)at, size))
        return nullptr;
    return buffer;
}

// Finds the module whose code segment holds the key, then that module's symbol and line
// subsections, and searches both. The directory buffer stays until the end because the chosen
// entries point into it.
void TRACE__lookup_codeview(TRACE_module_record *r, uint32_t key, uint32_t x, char *source,
                            char *routine, int *line, int *offset) {
    uint64_t file_size = TRACE__file_size(r->image_file);
    uint8_t head[16];
    if (!TRACE__read_at(r->image_file, head, r->directory_position, sizeof head))
        return;
    uint32_t entry_size = TRACE__u16(head + 2);
    uint32_t count = TRACE__u32(head + 4);
    if (entry_size != 12 ||
        !inside((uint64_t)r->directory_position + 16, 12 * (uint64_t)count, file_size))
        return;
    uint32_t bytes = 12 * count;
    // An empty directory still asks for one byte, since malloc(0) may return null and would look
    // like a lack of memory.
    uint8_t *directory = (uint8_t *)malloc(bytes ? bytes : 1);
    if (!directory)
        return;
    if (!TRACE__read_at(r->image_file, directory, r->directory_position + 16, bytes)) {
        free(directory);
        return;
    }

    uint8_t work[1024];
    uint8_t *heap = nullptr;
    int module = -1;
    bool damaged = false;
    for (uint32_t i = 0; i < count && module < 0 && !damaged; i++) {
        const uint8_t *e = directory + 12 * i;
        if (TRACE__u16(e) != 0x120)
            continue;
        uint32_t size = TRACE__u32(e + 8);
        const uint8_t *m =
            read_subsection(r, file_size, TRACE__u32(e + 4), size, work, sizeof work, &heap);
        if (!m || size < 8) {
            damaged = true;
            break;
        }
        uint32_t segments = TRACE__u16(m + 4);
        uint64_t name_at = 8 + 12 * (uint64_t)segments;
        // The name follows the segments as a length byte and text: with 2 segments the length is
        // at 8 + 24 = 32. The first test must come first, as the second reads that byte.
        if (name_at >= size || name_at + 1 + m[name_at] > size) {
            damaged = true;
            break;
        }
        for (uint32_t s = 0; s < segments; s++) {
            const uint8_t *d = m + 8 + 12 * s;
            uint32_t start = TRACE__u32(d + 4);
            if (TRACE__u16(d) == 1 && start <= key && key - start < TRACE__u32(d + 8)) {
                uint32_t n = m[name_at];
                memcpy(source, m + name_at + 1, n);
                // The source buffer needs 256 bytes, as the length byte allows 255 characters. The
                // offset from the segment start set next is a fallback that a found procedure or
                // line replaces.
                source[n] = '\0';
                *offset = (int)(x - start);
                module = TRACE__u16(e + 2);
                break;
            }
        }
    }

    if (module >= 0) {
        const uint8_t *symbols = nullptr, *lines = nullptr;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t *e = directory + 12 * i;
            if (TRACE__u16(e + 2) != module)
                continue;
            if (TRACE__u16(e) == 0x125)
                symbols = e;
            else if (TRACE__u16(e) == 0x127)
                lines = e;
        }
        // Symbols come before lines, so when both searches succeed the offset left is the one from
        // the start of the line. A subsection that is absent or cannot be read is skipped without
        // giving up the other.
        const uint8_t *entries[2] = {symbols, lines};
        for (int k = 0; k < 2; k++) {
            const uint8_t *e = entries[k];
            if (!e || TRACE__u32(e + 8) == 0)
                continue;
            uint32_t size = TRACE__u32(e + 8);
            uint64_t at = (uint64_t)r->codeview_position + TRACE__u32(e + 4);
            if (!inside(at, size, file_size))
                continue;
            uint8_t *data = (uint8_t *)malloc(size);
            if (!data)
                continue;
            if (TRACE__read_at(r->image_file, data, (uint32_t)at, size)) {
                if (k == 0)
                    TRACE__find_procedure(data, size, key, x, routine, offset);
                else
                    TRACE__find_line(data, size, key, x, line, offset);
            }
            free(data);
        }
    }
    free(heap);
    free(directory);
}

// ---- The lookup of an address ----

void TRACE__base_name(char *text) {
    // The directory goes first, so that a dot in a directory name does not cut the text. The rest
    // is cut at its first dot: "C:\src\a.b.obj" becomes "a".
    char *slash = strrchr(text, '\\');
    if (slash)
        memmove(text, slash + 1, strlen(slash + 1) + 1);
    char *dot = strchr(text, '.');
    if (dot)
        *dot = '\0';
}

void TRACE__symbol_info(uint32_t address, int back, char *module, char *source, char *routine,
                        int *line, int *offset) {
    module[0] = source[0] = routine[0] = '\0';
    *line = 0;
    *offset = 0;
    // A return address can lie just past a procedure that ends in a call. Searching one byte
    // earlier keeps the lookup in the calling procedure, while offsets are still counted from the
    // real address.
    uint32_t key_address = address - (back ? 1u : 0u);
    TRACE_module_record *r = GetModuleForPC(key_address);
    if (!r)
        return;
    if (r->state == TRACE_STATE_UNCHOSEN)
        TRACE__load_debug_info(r);
    // Debug data counts from the start of the first section: address 0x401234 with base 0x400000
    // and section base 0x1000 gives 0x234.
    uint32_t x = address - r->base - r->section_base;
    uint32_t key = key_address - r->base - r->section_base;
    // Copied before the search, so the module is known even when it has no debug data.
    copy_name(module, r->name, 255);
    switch (r->state) {
    case TRACE_STATE_CODEVIEW:
        TRACE__lookup_codeview(r, key, x, source, routine, line, offset);
        break;
    case TRACE_STATE_PDB:
        TRACE__lookup_pdb(r, key, x, source, routine, line, offset);
        break;
    case TRACE_STATE_SYM:
        TRACE__lookup_sym_file(r, key, x, source, routine, line, offset);
        break;
    default:
        break;
    }
    TRACE__base_name(module);
    TRACE__base_name(source);
}

extern "C" void GetSymbolInfo(uint32_t address, char *module, char *source, char *routine,
                              int *line, int *offset) {
    // The address is looked up as it is, so a return address should go through TRACE__symbol_info
    // with back set.
    TRACE__symbol_info(address, 0, module, source, routine, line, offset);
}

void TRACE__release_debug_info(void) {
    // The records stay in the list, so later lookups still find their modules and load the debug
    // data again.
    for (TRACE_module_record *r = TRACE__module_list; r; r = r->next)
        release_record(r);
}
