/*
 * Turns a Z80 state into a flat little-endian byte string and back. encode_state lays the fields
 * out through Writer and decode_state reads them through Reader in the same order, so a field
 * moved, added or resized in one must change alike in the other. The length depends only on the
 * prefix: 52 bytes without one, 56 with one. Decoding fills a copy and hands it to the caller only
 * when the whole read has succeeded.
 */
#include "z80_blob.h"

#include <cstring>
#include <initializer_list>

namespace {

// Knows no capacity, so the caller's buffer must have room for the longest form.
struct Writer {
    uint8_t* p;
    size_t n = 0;
    void u8(uint8_t v) { p[n++] = v; }
    void u16(uint16_t v) { u8(v & 0xFF), u8(v >> 8); }
    void u32(uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); }
    void u64(uint64_t v) { u32(static_cast<uint32_t>(v)), u32(static_cast<uint32_t>(v >> 32)); }
};

struct Reader {
    const uint8_t* p;
    size_t len;
    size_t n = 0;
    // The first failure sticks: later reads return 0 and do not move, so decode_state can read a
    // run of fields and test once at the end.
    const char* error = nullptr;

    bool take(size_t k) {
        if (error) return false;
        if (len - n < k) {
            error = "state blob too short";
            return false;
        }
        return true;
    }
    uint8_t u8() { return take(1) ? p[n++] : 0; }
    uint16_t u16() {
        if (!take(2)) return 0;
        const uint16_t v = p[n] | p[n + 1] << 8;
        n += 2;
        return v;
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
    uint64_t u64() {
        const uint64_t lo = u32();
        return lo | static_cast<uint64_t>(u32()) << 32;
    }
    bool boolean() {
        const uint8_t b = u8();
        if (b > 1 && !error) error = "invalid bool value in state blob";
        return b == 1;
    }
};

void put_pairs(Writer& w, const RegPairs& p) { w.u16(p.bc), w.u16(p.de), w.u16(p.hl); }
RegPairs get_pairs(Reader& r) {
    RegPairs p;
    p.bc = r.u16();
    p.de = r.u16();
    p.hl = r.u16();
    return p;
}

}  // namespace

size_t encode_state(const Z80& s, uint8_t* out) {
    Writer w{out};
    w.u64(4);
    for (char ch : {'N', 'M', 'O', 'S'}) w.u8(static_cast<uint8_t>(ch));
    w.u16(s.af);
    w.u16(s.afAlt);
    put_pairs(w, s.regs);
    put_pairs(w, s.regsAlt);
    w.u16(s.index.ix);
    w.u16(s.index.iy);
    w.u16(s.pc);
    w.u16(s.sp);
    w.u16(s.memptr);
    w.u8(s.lastEi);
    w.u16(s.ir);
    // Modes above 1 are all stored as 2, which keeps the value inside the range decode_state
    // accepts.
    w.u32(s.im <= 1 ? s.im : 2);
    w.u8(s.iff1);
    w.u8(s.iff2);
    w.u8(s.halt);
    if (s.prefix == kNoPrefix) {
        w.u8(0);
    } else {
        w.u8(1);
        w.u32(s.prefix == 0xDD ? 0 : 1);
    }
    w.u8(s.r);
    w.u8(s.flavour.flagsModified);
    w.u8(s.flavour.lastFlagsModified);
    return w.n;
}

const char* decode_state(const uint8_t* data, size_t len, Z80& out) {
    // A null pointer counts as length 0 and so fails the first read.
    Reader r{data, data ? len : 0};
    const uint64_t tag_len = r.u64();
    if (r.error) return r.error;
    // Compared as 64 bits before the cast below, so a huge length cannot wrap or move the reader
    // past the end.
    if (tag_len > r.len - r.n) return "state blob too short for its model tag";
    const char* tag = reinterpret_cast<const char*>(data + r.n);
    const bool known = (tag_len == 4 && (std::memcmp(tag, "NMOS", 4) == 0 || std::memcmp(tag, "CMOS", 4) == 0)) ||
                       (tag_len == 3 && std::memcmp(tag, "BM1", 3) == 0);
    // Every known tag is ASCII, so an unknown one is refused whether or not it is valid UTF-8.
    if (!known) return "unknown CPU model tag in state blob";
    r.n += static_cast<size_t>(tag_len);

    // Members the blob does not carry keep the caller's values.
    Z80 s = out;
    s.af = r.u16();
    s.afAlt = r.u16();
    s.regs = get_pairs(r);
    s.regsAlt = get_pairs(r);
    s.index.ix = r.u16();
    s.index.iy = r.u16();
    s.pc = r.u16();
    s.sp = r.u16();
    s.memptr = r.u16();
    s.lastEi = r.boolean();
    s.ir = r.u16();
    const uint32_t im = r.u32();
    // A cut-off u32 may return only its low half, so the range test gives way to an error already
    // recorded.
    if (!r.error && im > 2) return "interrupt mode out of range in state blob";
    s.im = static_cast<uint8_t>(im);
    s.iff1 = r.boolean();
    s.iff2 = r.boolean();
    s.halt = r.boolean();
    const uint8_t has_prefix = r.u8();
    if (!r.error && has_prefix > 1) return "invalid prefix presence in state blob";
    s.prefix = kNoPrefix;
    if (has_prefix == 1) {
        const uint32_t kind = r.u32();
        if (!r.error && kind > 1) return "invalid prefix kind in state blob";
        s.prefix = kind == 0 ? 0xDD : 0xFD;
    }
    s.r = r.u8();
    s.flavour.flagsModified = r.boolean();
    s.flavour.lastFlagsModified = r.boolean();
    if (r.error) return r.error;
    out = s;
    return nullptr;
}
