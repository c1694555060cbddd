// Reader of program database 2.00 files: the paged container, its stream
// table, the debug information stream (modules and section contributions)
// and the module streams with their CodeView symbols and line numbers.
//
// The file is not trusted: page size, stream table, stream sizes, page
// numbers, module sizes and indexes are all checked against the bytes that
// were read and the size of the file; a violation gives no stream or no
// result, never a read outside a buffer or an allocation sized by the file
// alone.
#include "trace.h"

#include <stdlib.h>
#include <string.h>

static const char pdb_signature[44] = "Microsoft C/C++ program database 2.00\r\n\x1a"
                                      "JG\0";
static const uint32_t pdb_version = 19950623;

// Pages taken by a stream of the given size (none for a negative size).
static uint64_t pages_of(int32_t size, uint32_t page_size) {
    return size > 0 ? ((uint64_t)(uint32_t)size + page_size - 1) / page_size : 0;
}

static int seek_to(HANDLE file, uint64_t position) {
    LONG high = (LONG)(position >> 32);
    DWORD low = SetFilePointer(file, (LONG)(uint32_t)position, &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return 0;
    return 1;
}

// Reads stream n as the stream table `table` of `table_size` bytes
// describes it.
static uint8_t *read_stream_from(TRACE_pdb_reader *rd, const uint8_t *table, uint32_t table_size,
                                 int n, uint32_t *size_out) {
    *size_out = 0;
    if (table_size < 4 || n < 0)
        return nullptr;
    uint32_t count = TRACE__u32(table) & 0xFFFFu;
    if ((uint32_t)n >= count || 4 + 8 * (uint64_t)count > table_size)
        return nullptr;
    uint64_t pages_at = 4 + 8 * (uint64_t)count;
    uint64_t skip = 0;
    for (int i = 0; i < n; i++)
        skip += pages_of((int32_t)TRACE__u32(table + 4 + 8 * i), rd->page_size);
    int32_t size = (int32_t)TRACE__u32(table + 4 + 8 * n);
    if (size < 0)
        return nullptr;
    uint64_t pages = pages_of(size, rd->page_size);
    uint64_t list = pages_at + 2 * skip;
    if (list > table_size || 2 * pages > table_size - list)
        return nullptr;
    const uint8_t *numbers = table + list;

    // Every page must lie in the file, and none may be the header page.
    for (uint64_t k = 0; k < pages; k++) {
        uint32_t page = TRACE__u16(numbers + 2 * k);
        uint64_t at = (uint64_t)page * rd->page_size;
        uint64_t want = k + 1 < pages ? rd->page_size : (uint32_t)size - k * rd->page_size;
        if (page == 0 || at > rd->file_size || want > rd->file_size - at)
            return nullptr;
    }

    uint8_t *buffer = (uint8_t *)malloc(size ? (size_t)size : 1);
    if (!buffer)
        return nullptr;
    uint32_t done = 0;
    for (uint64_t k = 0; k < pages;) {
        uint32_t page = TRACE__u16(numbers + 2 * k);
        uint64_t run = 1;
        while (k + run < pages && TRACE__u16(numbers + 2 * (k + run)) == page + run)
            run++;
        uint64_t want64 = run * rd->page_size;
        if (want64 > (uint32_t)size - done)
            want64 = (uint32_t)size - done;
        DWORD want = (DWORD)want64, got = 0;
        rd->reads++;
        if (!seek_to(rd->file, (uint64_t)page * rd->page_size) ||
            !ReadFile(rd->file, buffer + done, want, &got, nullptr) || got != want) {
            free(buffer);
            return nullptr;
        }
        done += want;
        k += run;
    }
    *size_out = (uint32_t)size;
    return buffer;
}

uint8_t *TRACE__pdb_read_stream(TRACE_pdb_reader *rd, int n, uint32_t *size) {
    uint32_t dummy;
    if (!size)
        size = &dummy;
    if (n >= rd->stream_count) {
        *size = 0;
        return nullptr;
    }
    return read_stream_from(rd, rd->stream_table, rd->stream_table_size, n, size);
}

void TRACE__free_pdb(TRACE_pdb_reader *rd) {
    if (!rd)
        return;
    if (rd->file)
        CloseHandle(rd->file);
    free(rd->stream_table);
    free(rd->dbi);
    free(rd->module_stream);
    free(rd);
}

TRACE_pdb_reader *TRACE__open_pdb(const char *name) {
    HANDLE file = TRACE__open_file(name);
    if (!file)
        return nullptr;
    TRACE_pdb_reader *rd = (TRACE_pdb_reader *)calloc(1, sizeof *rd);
    if (!rd) {
        CloseHandle(file);
        return nullptr;
    }
    rd->file = file;
    rd->file_size = TRACE__file_size(file);
    if (!TRACE__read_at(file, rd->header, 0, sizeof rd->header) ||
        memcmp(rd->header, pdb_signature, sizeof pdb_signature) != 0)
        goto fail;
    rd->page_size = TRACE__u32(rd->header + 44);
    if (rd->page_size == 0)
        goto fail;
    {
        // The stream table is read as the only stream of a table made of
        // the header's fields; its pages must fit the header's page list.
        int32_t table_size = (int32_t)TRACE__u32(rd->header + 52);
        uint64_t pages = pages_of(table_size, rd->page_size);
        if (table_size < 0 || pages > 59)
            goto fail;
        uint8_t initial[12 + 2 * 59];
        memset(initial, 0, sizeof initial);
        initial[0] = 1;
        memcpy(initial + 4, rd->header + 52, 4);
        memcpy(initial + 12, rd->header + 60, 2 * pages);
        rd->stream_table =
            read_stream_from(rd, initial, (uint32_t)(12 + 2 * pages), 0, &rd->stream_table_size);
        if (!rd->stream_table || rd->stream_table_size < 4)
            goto fail;
        rd->stream_count = (int)(TRACE__u32(rd->stream_table) & 0xFFFFu);
    }
    {
        uint32_t size = 0;
        uint8_t *info = TRACE__pdb_read_stream(rd, 1, &size);
        bool ok = info && size >= 4 && TRACE__u32(info) == pdb_version;
        free(info);
        if (!ok)
            goto fail;
    }
    rd->dbi = TRACE__pdb_read_stream(rd, 3, &rd->dbi_size);
    if (!rd->dbi)
        goto fail;
    return rd;

fail:
    TRACE__free_pdb(rd);
    return nullptr;
}

// Length of the NUL-terminated text at p within [p, end), or -1.
static int64_t text_length(const uint8_t *p, const uint8_t *end) {
    const void *nul = memchr(p, '\0', (size_t)(end - p));
    return nul ? (const uint8_t *)nul - p : -1;
}

int TRACE__pdb_find_module(TRACE_pdb_reader *rd, int section, uint32_t key, char *source,
                           const uint8_t **symbols, uint32_t *symbols_size, const uint8_t **lines,
                           uint32_t *lines_size) {
    source[0] = '\0';
    *symbols = *lines = nullptr;
    *symbols_size = *lines_size = 0;
    if (rd->dbi_size < 24)
        return 0;
    uint32_t modules_size = TRACE__u32(rd->dbi + 8);
    uint32_t contributions_size = TRACE__u32(rd->dbi + 12);
    if ((uint64_t)24 + modules_size + contributions_size > rd->dbi_size)
        return 0;

    // Section contributions, in order.
    const uint8_t *sc = rd->dbi + 24 + modules_size;
    int64_t x = (int32_t)key;
    int module = -1;
    for (uint32_t i = 0; i < contributions_size / 20; i++) {
        const uint8_t *c = sc + 20 * i;
        if (TRACE__u16(c) != section)
            continue;
        int64_t offset = (int32_t)TRACE__u32(c + 4);
        int64_t size = (int32_t)TRACE__u32(c + 8);
        if (offset > x)
            break;
        if (x < offset + size) {
            module = TRACE__u16(c + 16);
            break;
        }
    }
    if (module < 0)
        return 0;

    // Module information: 48 fixed bytes, module name, object name, padding
    // to a multiple of 4 from the start of the stream.
    const uint8_t *p = rd->dbi + 24;
    const uint8_t *end = rd->dbi + 24 + modules_size;
    for (int i = 0;; i++) {
        if (end - p < 48)
            return 0;
        int64_t name = text_length(p + 48, end);
        if (name < 0)
            return 0;
        int64_t object = text_length(p + 48 + name + 1, end);
        if (object < 0)
            return 0;
        if (i == module)
            break;
        uint64_t next = (uint64_t)(p - rd->dbi) + 48 + name + 1 + object + 1;
        next = (next + 3) & ~(uint64_t)3;
        if (next > (uint64_t)(end - rd->dbi))
            return 0;
        p = rd->dbi + next;
    }
    size_t n = strnlen((const char *)p + 48, 255);
    memcpy(source, p + 48, n);
    source[n] = '\0';

    uint16_t stream = TRACE__u16(p + 26);
    if (stream == 0xFFFF)
        return 1;
    uint32_t symbol_bytes = TRACE__u32(p + 28);
    uint32_t line_bytes = TRACE__u32(p + 32);
    free(rd->module_stream);
    rd->module_stream = TRACE__pdb_read_stream(rd, stream, &rd->module_stream_size);
    if (!rd->module_stream)
        return 0;
    if ((uint64_t)symbol_bytes + line_bytes > rd->module_stream_size)
        return 0;
    *symbols = rd->module_stream;
    *symbols_size = symbol_bytes;
    *lines = rd->module_stream + symbol_bytes;
    *lines_size = line_bytes;
    return 1;
}

void TRACE__lookup_pdb(TRACE_module_record *r, uint32_t key, uint32_t x, char *source,
                       char *routine, int *line, int *offset) {
    const uint8_t *symbols, *lines;
    uint32_t symbols_size, lines_size;
    if (!r->pdb || !TRACE__pdb_find_module(r->pdb, 1, key, source, &symbols, &symbols_size, &lines,
                                           &lines_size))
        return;
    if (symbols_size > 0)
        TRACE__find_procedure(symbols, symbols_size, key, x, routine, offset);
    if (lines_size > 0)
        TRACE__find_line(lines, lines_size, key, x, line, offset);
}
