/*
 * Splits a TZX tape image into a list of typed blocks. parse_tzx checks the 10-byte file header,
 * then calls parse_block at each block's offset and continues from the end offset that comes back.
 * Blocks with simple layouts are read at fixed offsets after a check against the bytes left, while
 * generalized data moves a cursor through its fields. Block types that are not played still yield
 * an entry, so the list keeps the tape's order. The first error ends the parse, and the blocks
 * read so far are dropped.
 */
#include "spectrum/tzx_reader.h"

#include <algorithm>
#include <cstring>

namespace {

using Bytes = std::span<const uint8_t>;

// Whether n bytes lie between pos and the end of the file.
bool fits(Bytes d, size_t pos, uint64_t n) { return pos <= d.size() && n <= d.size() - pos; }

// The three *_at readers take the low byte first, so 34 12 gives 0x1234, and do no range check;
// callers must have made one.
uint16_t u16_at(Bytes d, size_t p) { return static_cast<uint16_t>(d[p] | d[p + 1] << 8); }
uint32_t u24_at(Bytes d, size_t p) { return d[p] | d[p + 1] << 8 | uint32_t{d[p + 2]} << 16; }
// The top byte is widened before the shift: as a plain int, a byte of 0x80 or more moved up by 24
// would reach the sign bit.
uint32_t u32_at(Bytes d, size_t p) { return u24_at(d, p) | uint32_t{d[p + 3]} << 24; }

// Gives the block its own bytes, so it does not depend on the caller's buffer staying alive. The
// range must already have been checked.
std::vector<uint8_t> copy(Bytes d, size_t from, size_t n) { return {d.begin() + from, d.begin() + from + n}; }

Error end_of_data() { return Error("unexpected end of TZX data"); }

// The cursor moves only when the read succeeds, as in read_u16 and tzx_read_u32.
Result<uint8_t> read_u8(Bytes d, size_t& pos) {
    if (!fits(d, pos, 1)) return end_of_data();
    return d[pos++];
}

Result<uint16_t> read_u16(Bytes d, size_t& pos) {
    if (!fits(d, pos, 2)) return end_of_data();
    pos += 2;
    return u16_at(d, pos - 2);
}

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` = bytes of its maximal invalid prefix.
size_t utf8_sequence(Bytes s, size_t i, size_t& bad) {
    const uint8_t c = s[i];
    // Lead bytes C0, C1 and F5 to FF, as well as stray continuation bytes 80 to BF, get length 0,
    // since no valid sequence starts with them.
    const size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // At least the lead byte counts as bad, so utf8_lossy moves forward on any input.
    bad = 1;
    if (length == 0) return 0;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    for (size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const uint8_t b = s[i + k];
        // Just the second byte has the narrowed range; later ones may be anything from 80 to BF.
        // E0 80 thus fails with `bad` still 1, and the 80 is then judged by itself.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // Good bytes so far join the bad prefix in case a later one fails. In E2 82 41 the 41 ends
        // the sequence with `bad` at 2, so the output is one replacement character and then 'A'.
        bad = k + 1;
    }
    return length;
}

// Turns name bytes of unknown encoding into valid UTF-8. The result can be up to three times as
// long, because one bad byte may become a 3-byte replacement.
std::string utf8_lossy(Bytes s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t bad = 0;
        if (s[i] < 0x80) {
            out += static_cast<char>(s[i++]);
        } else if (const size_t length = utf8_sequence(s, i, bad)) {
            out.append(reinterpret_cast<const char*>(s.data() + i), length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

struct Parsed {
    TzxBlock block;
    size_t end;  // offset of the next block; may lie past the end of the file
};

// `body` is the offset of the 4-byte length, just after the block id. The next block starts where
// that length says, however many bytes the fields below use up.
Result<Parsed> parse_generalized(Bytes d, size_t body) {
    if (!fits(d, body, 4)) return Error("0x19 GeneralizedData block length truncated");
    const uint32_t length = u32_at(d, body);
    size_t p = body + 4;
    if (!fits(d, p, length)) return Error("0x19 GeneralizedData block body truncated");
    const size_t end = p + length;

    // The fields are checked against the end of the file, not against the block's own length.
    tzx::GeneralizedData g;
    // These reads must stay in this order, since each one starts where the last one left the
    // cursor.
    auto pause = read_u16(d, p);
    if (!pause) return pause.error();
    auto totp = tzx_read_u32(d, p);
    if (!totp) return totp.error();
    auto npp = read_u8(d, p);
    if (!npp) return npp.error();
    auto asp = read_u8(d, p);
    if (!asp) return asp.error();
    auto totd = tzx_read_u32(d, p);
    if (!totd) return totd.error();
    auto npd = read_u8(d, p);
    if (!npd) return npd.error();
    auto asd = read_u8(d, p);
    if (!asd) return asd.error();
    g.pause = *pause;
    g.totd = *totd;
    // A count of 0 stands for 256, which does not fit in a byte. The same holds for the data
    // symbols.
    const unsigned pilot_symbols = *asp ? *asp : 256;
    const unsigned data_symbols = *asd ? *asd : 256;

    // With no pilot entries the symbol table is absent as well, so nothing may be read for it; the
    // data part below follows the same rule.
    if (*totp > 0) {
        for (unsigned s = 0; s < pilot_symbols; ++s) {
            auto symbol = tzx_read_symdef(d, p, *npp);
            if (!symbol) return symbol.error();
            g.pilot_symbols.push_back(std::move(*symbol));
        }
        // The count comes from the file and can be over four billion, so the reservation is capped
        // by how many 3-byte entries the remaining bytes can hold. The inner min keeps the
        // subtraction from wrapping.
        g.pilot_runs.reserve(std::min<size_t>(*totp, (d.size() - std::min(p, d.size())) / 3));
        for (uint32_t r = 0; r < *totp; ++r) {
            if (!fits(d, p, 3)) return Error("0x19 PRLE entry truncated");
            g.pilot_runs.push_back({d[p], u16_at(d, p + 1)});
            p += 3;
        }
    }
    if (*totd > 0) {
        for (unsigned s = 0; s < data_symbols; ++s) {
            auto symbol = tzx_read_symdef(d, p, *npd);
            if (!symbol) return symbol.error();
            g.data_symbols.push_back(std::move(*symbol));
        }
        while ((1u << g.nb) < data_symbols) ++g.nb;
        // nb is the number of bits that can number all the symbols: 5 symbols need 3 bits, so 10
        // values take 30 bits, rounded up to 4 bytes. The product is made in 64 bits because 8
        // bits times a large totd would overflow 32.
        const uint64_t stream_bytes = (uint64_t{g.nb} * *totd + 7) / 8;
        if (!fits(d, p, stream_bytes)) return Error("0x19 data stream truncated");
        g.stream = copy(d, p, stream_bytes);
    }
    return Parsed{std::move(g), end};
}

// `i` must lie inside the file, since the id is read without a check; the loop in parse_tzx
// ensures it. Each case checks its fixed header against `avail` before it reads a length or
// subtracts, as these sizes are unsigned and would wrap.
Result<Parsed> parse_block(Bytes d, size_t i) {
    const uint8_t id = d[i];
    const size_t b = i + 1;
    const size_t avail = d.size() - b;
    // Blocks not played are skipped by the sizes of the TZX format: `header` bytes, then `length` more.
    const auto unknown = [&](size_t header, uint64_t length) -> Result<Parsed> {
        // `header` must not exceed `avail`, or this difference would wrap and let any length
        // through. Callers with a header test for it first.
        if (avail - header < length) return Error::make("TZX unknown block 0x{:02X} truncated", id);
        return Parsed{tzx::Unknown{id}, b + header + length};
    };

    switch (id) {
        case 0x10: {
            if (avail < 4) return Error("0x10 StandardData header truncated");
            // The length is the second word; the first one goes into the block as it is. A length
            // of 0 gives a block with no data.
            const size_t length = u16_at(d, b + 2);
            if (avail - 4 < length) return Error("0x10 StandardData body truncated");
            return Parsed{tzx::StandardData{u16_at(d, b), copy(d, b + 4, length)}, b + 4 + length};
        }
        case 0x11: {
            if (avail < 18) return Error("0x11 TurboData header truncated");
            const size_t length = u24_at(d, b + 15);
            if (avail - 18 < length) return Error("0x11 TurboData body truncated");
            // The arguments are not in file order: the word at b + 13 is passed before the byte at
            // b + 12. PureData below swaps its fields at b + 5 and b + 4 in the same way.
            return Parsed{
                tzx::TurboData{u16_at(d, b), u16_at(d, b + 2), u16_at(d, b + 4), u16_at(d, b + 6), u16_at(d, b + 8),
                               u16_at(d, b + 10), u16_at(d, b + 13), d[b + 12], copy(d, b + 18, length)},
                b + 18 + length};
        }
        case 0x12:
            if (avail < 4) return Error("0x12 PureTone truncated");
            return Parsed{tzx::PureTone{u16_at(d, b), u16_at(d, b + 2)}, b + 4};
        case 0x13: {
            if (avail < 1) return Error("0x13 PulseSequence count truncated");
            const size_t count = d[b];
            // The count is in pulses of 2 bytes each, so a count of 3 needs 6 bytes after it. Zero
            // is accepted and gives an empty sequence.
            if (avail - 1 < 2 * count) return Error("0x13 PulseSequence pulses truncated");
            tzx::PulseSequence s;
            for (size_t k = 0; k < count; ++k) s.pulses.push_back(u16_at(d, b + 1 + 2 * k));
            return Parsed{std::move(s), b + 1 + 2 * count};
        }
        case 0x14: {
            if (avail < 10) return Error("0x14 PureData header truncated");
            const size_t length = u24_at(d, b + 7);
            if (avail - 10 < length) return Error("0x14 PureData body truncated");
            return Parsed{
                tzx::PureData{u16_at(d, b), u16_at(d, b + 2), u16_at(d, b + 5), d[b + 4], copy(d, b + 10, length)},
                b + 10 + length};
        }
        case 0x15: {
            if (avail < 8) return Error("0x15 DirectRecording header truncated");
            const size_t length = u24_at(d, b + 5);
            if (avail - 8 < length) return Error("0x15 DirectRecording body truncated");
            return Parsed{tzx::DirectRecording{u16_at(d, b), u16_at(d, b + 2), d[b + 4], copy(d, b + 8, length)},
                          b + 8 + length};
        }
        case 0x19: return parse_generalized(d, b);
        case 0x20:
            if (avail < 2) return Error("0x20 Pause truncated");
            return Parsed{tzx::Pause{u16_at(d, b)}, b + 2};
        case 0x21: {
            if (avail < 1) return Error("0x21 GroupStart length truncated");
            const size_t length = d[b];
            if (avail - 1 < length) return Error("0x21 GroupStart name truncated");
            // Group names are the one text that is kept; descriptions, messages and archive info
            // become an empty Info.
            return Parsed{tzx::GroupStart{utf8_lossy(d.subspan(b + 1, length))}, b + 1 + length};
        }
        case 0x22: return Parsed{tzx::GroupEnd{}, b};
        case 0x24:
            if (avail < 2) return Error("0x24 LoopStart truncated");
            return Parsed{tzx::LoopStart{u16_at(d, b)}, b + 2};
        case 0x25: return Parsed{tzx::LoopEnd{}, b};
        case 0x2A: return Parsed{tzx::StopTape48K{}, b + 4};  // its length field is not read
        case 0x2B:
            if (avail < 5) return Error("0x2B SetSignalLevel truncated");
            // The first 4 bytes are a length field that is stepped over, and any nonzero level
            // byte counts as high.
            return Parsed{tzx::SetSignalLevel{d[b + 4] != 0}, b + 5};
        case 0x30: {
            if (avail < 1) return Error("0x30 TextDescription length truncated");
            const size_t length = d[b];
            if (avail - 1 < length) return Error("0x30 TextDescription body truncated");
            return Parsed{tzx::Info{}, b + 1 + length};
        }
        case 0x31: {
            if (avail < 2) return Error("0x31 MessageBlock header truncated");
            // The length is the second byte here, because a display time comes before it.
            const size_t length = d[b + 1];
            if (avail - 2 < length) return Error("0x31 MessageBlock body truncated");
            return Parsed{tzx::Info{}, b + 2 + length};
        }
        case 0x32: {
            if (avail < 3) return Error("0x32 ArchiveInfo header truncated");
            const size_t length = u16_at(d, b);
            if (avail - 2 < length) return Error("0x32 ArchiveInfo body truncated");
            return Parsed{tzx::Info{}, b + 2 + length};
        }
        case 0x33: {
            if (avail < 1) return Error("0x33 HardwareType count truncated");
            const size_t count = d[b];
            if (avail - 1 < 3 * count) return Error("0x33 HardwareType body truncated");
            return Parsed{tzx::Info{}, b + 1 + 3 * count};
        }
        case 0x5A: return Parsed{tzx::Info{}, b + 9};  // glue: nothing in it is read
        case 0x23: return unknown(0, 2);               // jump
        case 0x27: return unknown(0, 0);               // return from sequence
        case 0x34: return unknown(0, 8);               // emulation info
        case 0x26:                                     // call sequence: count, then 2 bytes each
            if (avail < 2) return end_of_data();
            // Widened before doubling, and the count word itself is the 2-byte header: a count of
            // 3 skips 2 + 6 bytes.
            return unknown(2, 2 * uint64_t{u16_at(d, b)});
        case 0x28:  // select: its own 16-bit length
            if (avail < 2) return end_of_data();
            return unknown(2, u16_at(d, b));
        case 0x35:  // custom info: a 16-byte name, then a 4-byte length
            if (avail < 20) return end_of_data();
            return unknown(20, u32_at(d, b + 16));
        case 0x40:  // snapshot: a type byte, then a 3-byte length
            if (avail < 4) return end_of_data();
            return unknown(4, u24_at(d, b + 1));
        default: {
            size_t p = b;
            // An id not listed above is taken to start with a 4-byte length, which lets newer
            // block types be skipped. The read also proves that the 4 header bytes passed to
            // `unknown` exist.
            auto length = tzx_read_u32(d, p);
            if (!length) return length.error();
            return unknown(4, *length);
        }
    }
}

}  // namespace

Result<uint32_t> tzx_read_u32(std::span<const uint8_t> data, size_t& pos) {
    if (!fits(data, pos, 4)) return end_of_data();
    pos += 4;
    return u32_at(data, pos - 4);
}

// A definition takes a fixed 1 + 2 * max_pulses bytes, even if a zero pulse ends it early. With
// max_pulses 3, the bytes 00 F4 01 00 00 E8 03 give the single pulse 500, and the cursor still
// moves on by 7.
Result<tzx::Symbol> tzx_read_symdef(std::span<const uint8_t> data, size_t& pos, uint8_t max_pulses) {
    const size_t size = 1 + 2 * size_t{max_pulses};
    if (!fits(data, pos, size)) return Error("0x19 SYMDEF truncated");
    tzx::Symbol pulses;
    for (size_t k = 0; k < max_pulses; ++k) {  // the flags byte at pos is not kept
        const uint16_t pulse = u16_at(data, pos + 1 + 2 * k);
        if (pulse == 0) break;
        pulses.push_back(pulse);
    }
    // Moving by the full size, not by the pulses kept, puts the cursor on the next definition.
    pos += size;
    return pulses;
}

// The minor version in data[9] is not checked, so any 1.x file is accepted. A file of exactly 10
// bytes gives an empty list.
Result<std::vector<TzxBlock>> parse_tzx(std::span<const uint8_t> data) {
    if (data.size() < 10) return Error::make("TZX file too short ({} bytes)", data.size());
    if (std::memcmp(data.data(), "ZXTape!", 7) != 0) return Error("not a TZX file: missing 'ZXTape!' signature");
    if (data[7] != 0x1A) return Error("not a TZX file: missing 0x1A end-of-text marker");
    if (data[8] != 1) return Error::make("unsupported TZX major version {} (only v1.x supported)", data[8]);

    std::vector<TzxBlock> blocks;
    // The loop ends because a block's end lies at least one byte past its id. An end beyond the
    // file simply stops it.
    for (size_t i = 10; i < data.size();) {
        // Tested before parsing, so exactly kMaxTzxBlocks blocks are allowed and one more is an
        // error. Without a limit, a file full of one-byte blocks such as 0x22 would make a list
        // entry for each byte.
        if (blocks.size() == kMaxTzxBlocks) return Error::make("TZX file has more than {} blocks", kMaxTzxBlocks);
        auto parsed = parse_block(data, i);
        if (!parsed) return parsed.error();
        blocks.push_back(std::move(parsed->block));
        i = parsed->end;
    }
    return blocks;
}
