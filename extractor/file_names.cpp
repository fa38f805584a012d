// SPDX-License-Identifier: MIT
#include "extractor/file_names.h"

#include "archive/memory.h"

// Turns a name's little-endian UTF-16 units into UTF-8 in one buffer reused from name to name,
// then tests the result for path components that could lead elsewhere. Conversion sizes the buffer
// first, because the encoding loop does no bounds check of its own. The name test is a separate
// step that reads the finished, NUL-terminated text.
constexpr uint32_t NAME_BUF_INITIAL = 128;
// No UTF-16 unit takes more than 3 UTF-8 bytes (a pair takes 4 for 2 units).
constexpr uint32_t UTF8_BYTES_PER_UNIT = 3;

// Lead-byte marks for 1, 2, 3, 4 and 5 continuation bytes.
static const uint8_t UTF8_LEAD_MARKS[5] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

ResultCode ensure_name_capacity(NameBuffer *names, uint32_t unit_count)
{
    uint32_t needed;
    if (!mem_table_size(unit_count, UTF8_BYTES_PER_UNIT, &needed))
        return RC_ERROR_MEM;
    if (names->name_buf_capacity >= needed && names->name_buf != nullptr)
        return RC_OK;
    uint64_t capacity = names->name_buf_capacity == 0 ? NAME_BUF_INITIAL : names->name_buf_capacity;
    // For 200 units needed is 600, so 128 doubles to 1024. The 64-bit type keeps the doubling from
    // wrapping.
    while (capacity < needed)
        capacity *= 2;
    // Released before the new request, so a failure below leaves a null pointer with capacity 0, a
    // state the next call can start from.
    name_buffer_release(names);
    if (capacity > MEM_MAX_SIZE)
        return RC_ERROR_MEM;
    names->name_buf = (char *)mem_alloc((uint32_t)capacity);
    if (names->name_buf == nullptr)
        return RC_ERROR_MEM;
    names->name_buf_capacity = (uint32_t)capacity;
    return RC_OK;
}

void name_buffer_release(NameBuffer *names)
{
    mem_free(names->name_buf);
    names->name_buf = nullptr;
    names->name_buf_capacity = 0;
}

static inline uint32_t read_unit(const uint8_t *units, uint32_t index)
{
    return (uint32_t)units[2 * index] | ((uint32_t)units[2 * index + 1] << 8);
}

ResultCode utf16_to_utf8(NameBuffer *names, const uint8_t *units, uint32_t unit_count)
{
    // The closing 0 unit passes through the one-byte branch and becomes the NUL; after an error
    // the text is partial and must not be used.
    uint8_t *out = (uint8_t *)names->name_buf;
    for (uint32_t i = 0; i < unit_count; i++) {
        uint32_t v = read_unit(units, i);
        if (v < 0x80) {
            *out++ = (uint8_t)v;
            continue;
        }
        uint32_t k;  // continuation bytes
        if (v < 0x800) {
            k = 1;
        } else if (v < 0xD800 || v > 0xDFFF) {
            k = 2;
        } else {
            // A low surrogate with no high one before it, or a high one in the last unit.
            if (v >= 0xDC00 || i + 1 >= unit_count)
                return RC_BAD_NAME_UTF16;
            uint32_t low = read_unit(units, i + 1);
            if (low < 0xDC00 || low > 0xDFFF)
                return RC_BAD_NAME_UTF16;
            // D83D DE00 gives 0x1F600, written as F0 9F 98 80.
            v = 0x10000 + (((v - 0xD800) << 10) | (low - 0xDC00));
            i++;
            k = 3;
        }
        *out++ = (uint8_t)(UTF8_LEAD_MARKS[k - 1] + (v >> (6 * k)));
        for (uint32_t j = k; j-- > 0;)
            *out++ = (uint8_t)(0x80 + ((v >> (6 * j)) & 0x3F));
    }
    return RC_OK;
}

ResultCode check_name_safe(const char *name)
{
    const char *start = name;
    for (const char *p = name;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        uint32_t len = (uint32_t)(p - start);
        // An empty component covers "/a", "a//b", "a/" and the empty name; "..." passes.
        if (len == 0 || (start[0] == '.' && (len == 1 || (len == 2 && start[1] == '.'))))
            return RC_UNSAFE_NAME;
        if (*p == '\0')
            return RC_OK;
        start = p + 1;
    }
}

// A file of an archive without names shows the empty name: one 0 unit.
static const uint8_t EMPTY_NAME_UNITS[2] = {0, 0};

// Converts file i's name into the name buffer.
ResultCode convert_name(const ArchiveDatabase *db, uint32_t i, NameBuffer *names)
{
    const uint8_t *units = EMPTY_NAME_UNITS;
    uint32_t unit_count = 1;
    if (db->name_offsets != nullptr && db->names_utf16 != nullptr) {
        // Offsets count units, not bytes, and entry i + 1 marks the end of name i.
        units = db->names_utf16 + 2 * (uint64_t)db->name_offsets[i];
        unit_count = db->name_offsets[i + 1] - db->name_offsets[i];
    }
    ResultCode rc = ensure_name_capacity(names, unit_count);
    if (rc != RC_OK)
        return rc;
    return utf16_to_utf8(names, units, unit_count);
}
