// SPDX-License-Identifier: MIT
// Building 7z header bytes in the unit tests, in the order they are appended.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct HeaderBuilder {
    Bytes bytes;
    // A 7z number in its shortest form.
    HeaderBuilder &n(uint64_t value)
    {
        for (unsigned extra = 0; extra < 8; extra++) {
            unsigned bits = extra == 7 ? 56 : 7 * extra + 7;
            if (value >> bits == 0) {
                bytes.push_back((uint8_t)((0xFF00 >> extra) | (extra == 7 ? 0 : value >> (8 * extra))));
                return le(value, extra);
            }
        }
        bytes.push_back(0xFF);
        return le(value, 8);
    }
    // A little-endian number of width bytes.
    HeaderBuilder &le(uint64_t value, unsigned width)
    {
        for (unsigned k = 0; k < width; k++)
            bytes.push_back((uint8_t)(value >> (8 * k)));
        return *this;
    }
    HeaderBuilder &u32(uint32_t value) { return le(value, 4); }
    HeaderBuilder &u64(uint64_t value) { return le(value, 8); }
    HeaderBuilder &b(std::initializer_list<uint8_t> raw)
    {
        bytes.insert(bytes.end(), raw);
        return *this;
    }
    HeaderBuilder &raw(const Bytes &raw)
    {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    // A property with its body size in front.
    HeaderBuilder &prop(uint64_t id, const HeaderBuilder &body)
    {
        n(id).n(body.bytes.size());
        return raw(body.bytes);
    }
};
