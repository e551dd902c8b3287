// SerialSettings: the nine words that configure one serial line, as the
// configuration compiler writes them and the serial layer takes them.
#pragma once

#include <cstddef>
#include <cstdint>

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

    static constexpr size_t SIZE = 36;

    bool bRead(saltrune::ByteReader& r) {
        baud = r.u32();
        stop = r.i32();
        word = r.i32();
        parenb = r.i32();
        pareven = r.i32();
        parstick = r.i32();
        mode = r.i32();
        w_up = r.i32();
        w_down = r.i32();
        return r.bOk();
    }
    bool bWrite(saltrune::ByteWriter& w) const {
        return w.u32(baud) && w.i32(stop) && w.i32(word) && w.i32(parenb) && w.i32(pareven) &&
               w.i32(parstick) && w.i32(mode) && w.i32(w_up) && w.i32(w_down);
    }
};
