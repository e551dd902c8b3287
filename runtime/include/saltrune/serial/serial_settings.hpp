// SerialSettings: the nine words that configure one serial line, as the
// configuration compiler writes them and the serial layer takes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

struct SerialSettings {
    uint32_t baud = 9600;
    int32_t stop = 1;
    int32_t word = 8;
    int32_t parenb = 0;
    int32_t pareven = 0;
    int32_t parstick = 0;
    int32_t mode = 0;
    int32_t w_up = 0;
    int32_t w_down = 0;

    static constexpr auto FIELDS =
        saltrune::fields(&SerialSettings::baud, &SerialSettings::stop, &SerialSettings::word, &SerialSettings::parenb,
                         &SerialSettings::pareven, &SerialSettings::parstick, &SerialSettings::mode,
                         &SerialSettings::w_up, &SerialSettings::w_down);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 36);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
