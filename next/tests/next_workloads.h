// Two Next programs of the kind games are, shared by the fast-against-reference test and the benchmarks. Each is
// loaded into RAM at 0x8000 and sets the machine up itself; the caller picks the CPU speed (NextReg 0x07).
//  - halt_layer2_program: a 320x256 Layer 2 picture with four sprites in the side borders, then IM 2, EI and a
//    HALT loop; the handler counts frames at 0x5B00.
//  - copper_poll_program: a copper list rewriting Layer 2's palette entry 1 on each of the 192 paper lines, then a
//    loop reading the keyboard and the three mouse ports; 0x5B00 reads 0xAA once the loop runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "machines/machine.h"

namespace next_workloads {

using Code = std::vector<uint8_t>;
constexpr uint16_t kOrg = 0x8000;
constexpr uint16_t kStack = 0xBF00;
constexpr uint16_t kCount = 0x5B00;

// Byte by byte: GCC 12 misreads a vector insert of a short list as an overflow.
inline void put(Code& c, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) c.push_back(b);
}
inline void nextreg(Code& c, uint8_t reg, uint8_t value) { put(c, {0xED, 0x91, reg, value}); }
inline void jr_back(Code& c, uint8_t op, size_t target) {
    c.push_back(op);
    c.push_back(static_cast<uint8_t>(static_cast<int>(target) - static_cast<int>(c.size() + 1)));
}

// A picture of diagonal bands in 8 KiB pages first..first+count-1.
inline void draw_bands(Machine& m, uint8_t first, uint8_t count) {
    Code page(0x2000);
    for (uint8_t p = 0; p < count; ++p) {
        for (uint32_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>((i + (i >> 8) + p * 32) >> 3);
        m.write_bank(static_cast<uint8_t>(first + p), page);
    }
}

inline void start(Machine& m, const Code& code) {
    m.write_memory(kOrg, code);
    m.set_register(0, kOrg);
    m.set_register(1, kStack);
}

inline void halt_layer2_program(Machine& m) {
    draw_bands(m, 16, 10);  // 16 KiB banks 8-12: the 320x256 picture
    Code pattern(256);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 17 == 0 ? 0xE3 : i * 5);
    m.write_memory(0x8800, pattern);
    // Four sprites, two in each side border: X low, Y, X bit 8, visible with pattern 0.
    m.write_memory(0x8900, Code{4, 60, 0, 0x80, 4, 140, 0, 0x80, 0x2C, 60, 1, 0x80, 0x2C, 140, 1, 0x80});
    m.write_memory(0x9000, Code(257, 0x91));  // the IM 2 table: any vector leads to 0x9191
    m.write_memory(0x9191, Code{0xF5, 0x3A, 0x00, 0x5B, 0x3C, 0x32, 0x00, 0x5B,  // count the frame
                                0xF1, 0xFB, 0xED, 0x4D});                        // POP AF; EI; RETI
    Code c;
    put(c, {0xF3});
    nextreg(c, 0x70, 0x10);  // Layer 2 at 320x256
    nextreg(c, 0x12, 8);
    nextreg(c, 0x1C, 0x01);  // the Layer 2 clip window: the 192 paper lines
    for (uint8_t v : {0x00, 0x9F, 0x20, 0xDF}) nextreg(c, 0x18, v);
    put(c, {0x01, 0x3B, 0x12, 0x3E, 0x02, 0xED, 0x79});        // LD BC,0x123B; LD A,2; OUT (C),A: Layer 2 on
    nextreg(c, 0x15, 0x03);                                    // sprites on, over the border
    put(c, {0x01, 0x3B, 0x30, 0xAF, 0xED, 0x79});              // sprite and pattern 0 selected
    put(c, {0x21, 0x00, 0x88, 0x01, 0x5B, 0x00, 0xED, 0xB3});  // OTIR 256 bytes to 0x5B
    put(c, {0x21, 0x00, 0x89, 0x01, 0x57, 0x10, 0xED, 0xB3});  // OTIR 16 bytes to 0x57
    put(c, {0x3E, 0x90, 0xED, 0x47, 0xED, 0x5E, 0xFB});        // LD I,0x90; IM 2; EI
    const size_t loop = c.size();
    put(c, {0x76});
    jr_back(c, 0x18, loop);
    start(m, c);
}

inline void copper_poll_program(Machine& m) {
    draw_bands(m, 16, 6);  // 16 KiB banks 8-10: the 256x192 picture, entry 1 among its colours
    Code list;
    const auto copper = [&](uint8_t hi, uint8_t lo) { list.insert(list.end(), {hi, lo}); };
    copper(0x43, 0x90);  // MOVE: Layer 2's first palette for writes, no auto-increment
    for (unsigned line = 0; line < 192; ++line) {
        copper(static_cast<uint8_t>(0x80 | line >> 8), static_cast<uint8_t>(line));  // WAIT line, column 0
        copper(0x40, 1);
        copper(0x41, static_cast<uint8_t>(line * 5));
    }
    copper(0xFF, 0xFF);
    m.write_memory(0xA000, list);
    Code c;
    put(c, {0xF3});
    put(c, {0x01, 0x3B, 0x12, 0x3E, 0x02, 0xED, 0x79});  // Layer 2 on
    nextreg(c, 0x62, 0);
    nextreg(c, 0x61, 0);
    const uint16_t n = static_cast<uint16_t>(list.size());
    put(c, {0x21, 0x00, 0xA0, 0x11, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});  // HL: list; DE: length
    const size_t load = c.size();
    put(c, {0x7E, 0xED, 0x92, 0x60, 0x23, 0x1B, 0x7A, 0xB3});  // LD A,(HL); NEXTREG 0x60,A; INC HL; DEC DE
    jr_back(c, 0x20, load);
    nextreg(c, 0x62, 0xC0);                  // restarted each frame
    put(c, {0x3E, 0xAA, 0x32, 0x00, 0x5B});  // the marker
    const size_t loop = c.size();
    put(c, {0x3E, 0x7F, 0xDB, 0xFE,        // LD A,0x7F; IN A,(0xFE)
            0x01, 0xDF, 0xFB, 0xED, 0x58,  // LD BC,0xFBDF; IN E,(C): mouse X
            0x06, 0xFF, 0xED, 0x50,        // IN D,(C) at 0xFFDF: mouse Y
            0x06, 0xFA, 0xED, 0x68});      // IN L,(C) at 0xFADF: buttons
    jr_back(c, 0x18, loop);
    start(m, c);
}

}  // namespace next_workloads
