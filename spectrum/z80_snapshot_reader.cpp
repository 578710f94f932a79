#include "spectrum/z80_snapshot_reader.h"

#include <algorithm>

#include "common/little_endian.h"

namespace {

constexpr size_t kHeaderSize = 30;
constexpr size_t kExtraHeaderOffset = 32;  // versions 2 and 3: the extra header's length comes first
constexpr size_t kVersion2Length = 23;
constexpr uint16_t kUncompressedBlock = 0xFFFF;

// The 30-byte header; PC is left to the caller, which knows the version. The size has been checked.
template <class S>
void read_header(std::span<const uint8_t> f, S& s) {
    s.af = static_cast<uint16_t>(f[0] << 8 | f[1]);
    s.bc = le16(f, 2);
    s.hl = le16(f, 4);
    s.sp = le16(f, 8);
    s.i = f[10];
    s.r = static_cast<uint8_t>((f[11] & 0x7F) | (f[12] & 0x01) << 7);
    s.border = f[12] >> 1 & 7;
    s.de = le16(f, 13);
    s.bc_alt = le16(f, 15);
    s.de_alt = le16(f, 17);
    s.hl_alt = le16(f, 19);
    s.af_alt = static_cast<uint16_t>(f[21] << 8 | f[22]);
    s.iy = le16(f, 23);
    s.ix = le16(f, 25);
    s.iff1 = f[27] != 0;
    s.iff2 = f[28] != 0;
    s.im = snapshot_interrupt_mode(f[29]);
}

// Decompresses one 16 KiB page into `page`.
Result<void> decompress_page(std::span<const uint8_t> data, uint8_t* page) {
    auto bytes = z80_decompress(data, kSnapshotBankSize);
    if (!bytes) return bytes.error();
    std::copy(bytes->begin(), bytes->end(), page);
    return success();
}

}  // namespace

Result<std::vector<uint8_t>> z80_decompress(std::span<const uint8_t> data, size_t expected) {
    if (data.size() > 3 && data[data.size() - 4] == 0x00 && data[data.size() - 3] == 0xED &&
        data[data.size() - 2] == 0xED && data[data.size() - 1] == 0x00) {
        data = data.first(data.size() - 4);
    }
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i >= 4 && data[i] == 0xED && data[i + 1] == 0xED) {
            const uint8_t count = data[i + 2];
            if (count > expected - out.size()) return Error::make("Z80 decompress: output overflow at offset {}", i);
            out.insert(out.end(), count, data[i + 3]);
            i += 4;
            continue;
        }
        if (out.size() == expected) return Error::make("Z80 decompress: output overflow at offset {}", i);
        out.push_back(data[i]);
        ++i;
    }
    if (out.size() != expected) return Error::make("Z80 decompress: expected {} bytes, got {}", expected, out.size());
    return out;
}

Result<std::array<uint8_t, kSnapshotRam48KSize>> read_z80_pages_48k(std::span<const uint8_t> blocks) {
    std::array<uint8_t, kSnapshotRam48KSize> ram{};
    size_t at = 0;
    while (blocks.size() - at >= 3) {
        const uint16_t length = le16(blocks, at);
        const uint8_t page = blocks[at + 2];
        at += 3;
        const bool stored = length == kUncompressedBlock;
        const size_t size = stored ? kSnapshotBankSize : length;
        const size_t left = blocks.size() - at;
        int slot = -1;
        switch (page) {
            case 8: slot = 0; break;
            case 4: slot = 1; break;
            case 5: slot = 2; break;
            default: break;
        }
        if (slot < 0) {
            if (size > left) return Error::make("Z80 block page {}: data truncated", page);
        } else if (stored) {
            if (size > left) return Error::make("Z80 block page {}: uncompressed data truncated", page);
            std::copy_n(blocks.begin() + static_cast<std::ptrdiff_t>(at), kSnapshotBankSize,
                        ram.begin() + slot * static_cast<std::ptrdiff_t>(kSnapshotBankSize));
        } else {
            if (size > left) return Error::make("Z80 block page {}: compressed data truncated", page);
            auto done = decompress_page(blocks.subspan(at, size), ram.data() + slot * kSnapshotBankSize);
            if (!done) return done.error();
        }
        at += size;
    }
    return ram;
}

Result<Snapshot48K> decode_z80_48k(std::span<const uint8_t> file) {
    if (file.size() < kHeaderSize) return Error("Z80 file too short");
    Snapshot48K s;
    read_header(file, s);
    s.pc = le16(file, 6);
    if (s.pc != 0) {  // version 1: the whole 48 KiB image follows the header
        const std::span<const uint8_t> data = file.subspan(kHeaderSize);
        if (file[12] & 0x20) {
            auto ram = z80_decompress(data, kSnapshotRam48KSize);
            if (!ram) return ram.error();
            std::copy(ram->begin(), ram->end(), s.ram.begin());
        } else {
            if (data.size() < kSnapshotRam48KSize) {
                return Error::make("Z80 v1 uncompressed: expected {} bytes, got {}", kSnapshotRam48KSize, data.size());
            }
            std::copy_n(data.begin(), kSnapshotRam48KSize, s.ram.begin());
        }
        return s;
    }
    if (file.size() < kExtraHeaderOffset) return Error("Z80 v2/v3 file too short for extra header");
    const size_t length = le16(file, 30);
    const size_t blocks_at = kExtraHeaderOffset + length;
    if (length == kVersion2Length) {
        if (file.size() < blocks_at) {
            return Error::make("Z80 v2: file ends inside the extra header ({} of {} bytes)", file.size(), blocks_at);
        }
        if (file[34] > 1) return Error::make("Z80 v2: 128K hardware (hw={}) not supported in Phase 1", file[34]);
    } else if (length == 54 || length == 55) {
        if (file.size() <= blocks_at) return Error("Z80 v3: data truncated before blocks");
        if (file[34] > 3) return Error::make("Z80 v3: 128K hardware (hw={}) not supported in Phase 1", file[34]);
    } else {
        return Error::make("Z80: unknown additional header length {}", length);
    }
    s.pc = le16(file, 32);
    auto ram = read_z80_pages_48k(file.subspan(blocks_at));
    if (!ram) return ram.error();
    s.ram = *ram;
    return s;
}

Result<Snapshot128K> decode_z80_128k(std::span<const uint8_t> file) {
    if (file.size() < kHeaderSize) return Error("Z80 file too short");
    if (le16(file, 6) != 0) return Error("Z80 v1 format does not support 128K snapshots");
    if (file.size() < kExtraHeaderOffset) return Error("Z80 v2/v3 file too short");
    const size_t length = le16(file, 30);
    if (length != kVersion2Length && length != 54 && length != 55) {
        return Error::make("Z80: unknown additional header length {}", length);
    }
    const size_t blocks_at = kExtraHeaderOffset + length;
    if (file.size() <= blocks_at) return Error("Z80 128K: data truncated before blocks");
    const uint8_t hw = file[34];
    const bool is_128k = length == kVersion2Length ? hw == 3 || hw == 4 : hw == 4 || hw == 5;
    if (!is_128k) return Error::make("Z80 file is not a 128K snapshot (hw={}, addl_len={})", hw, length);

    Snapshot128K s;
    read_header(file, s);
    s.pc = le16(file, 32);
    s.port_7ffd = file[35];
    size_t at = blocks_at;
    while (file.size() - at >= 3) {
        const uint16_t block_length = le16(file, at);
        const uint8_t page = file[at + 2];
        at += 3;
        const bool stored = block_length == kUncompressedBlock;
        const size_t size = stored ? kSnapshotBankSize : block_length;
        if (size > file.size() - at) return Error::make("Z80 128K block page {}: data truncated", page);
        if (page >= 3 && page <= 10) {
            uint8_t* bank = s.ram.data() + (page - 3) * kSnapshotBankSize;
            if (stored) {
                std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), kSnapshotBankSize, bank);
            } else {
                auto done = decompress_page(file.subspan(at, size), bank);
                if (!done) return done.error();
            }
        }
        at += size;
    }
    return s;
}
