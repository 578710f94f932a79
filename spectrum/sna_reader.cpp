#include "spectrum/sna_reader.h"

#include <algorithm>

#include "common/little_endian.h"

namespace {

constexpr size_t kHeaderSize = 27;
constexpr size_t kPcOffset = kHeaderSize + 3 * kSnapshotBankSize;  // 128K forms only
constexpr size_t kPortOffset = kPcOffset + 2;
constexpr size_t kMoreBanksOffset = kPortOffset + 2;  // after the unused TR-DOS flag

// The 27-byte header both forms share; the caller has checked the size.
template <class S>
void read_header(std::span<const uint8_t> f, S& s) {
    s.i = f[0];
    s.hl_alt = le16(f, 1);
    s.de_alt = le16(f, 3);
    s.bc_alt = le16(f, 5);
    s.af_alt = le16(f, 7);
    s.hl = le16(f, 9);
    s.de = le16(f, 11);
    s.bc = le16(f, 13);
    s.iy = le16(f, 15);
    s.ix = le16(f, 17);
    s.iff1 = (f[19] & 0x01) != 0;
    s.iff2 = (f[19] & 0x04) != 0;
    s.r = f[20];
    s.af = le16(f, 21);
    s.sp = le16(f, 23);
    s.im = snapshot_interrupt_mode(f[25]);
    s.border = f[26] & 7;
}

void copy_bank(std::span<const uint8_t> f, size_t from, Snapshot128K& s, unsigned bank) {
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(from), kSnapshotBankSize,
                s.ram.begin() + static_cast<std::ptrdiff_t>(bank * kSnapshotBankSize));
}

}  // namespace

Result<Snapshot48K> decode_sna_48k(std::span<const uint8_t> file) {
    if (file.size() != kSna48KSize) {
        return Error::make("SNA must be exactly {} bytes, got {}", kSna48KSize, file.size());
    }
    Snapshot48K s;
    read_header(file, s);
    std::copy_n(file.begin() + kHeaderSize, kSnapshotRam48KSize, s.ram.begin());
    // Both bytes of the popped word must lie in RAM.
    if (s.sp == 0xFFFF || s.sp < 0x4000) return Error::make("SNA: SP 0x{:04X} outside RAM when reading PC", s.sp);
    s.pc = static_cast<uint16_t>(s.ram[s.sp - 0x4000] | s.ram[s.sp - 0x4000 + 1] << 8);
    s.sp = static_cast<uint16_t>(s.sp + 2);
    return s;
}

Result<Snapshot128K> decode_sna_128k(std::span<const uint8_t> file) {
    if (file.size() != kSna128KSize && file.size() != kSna128KLongSize) {
        return Error::make("SNA 128K must be {} or {} bytes, got {}", kSna128KSize, kSna128KLongSize, file.size());
    }
    Snapshot128K s;
    read_header(file, s);
    s.pc = le16(file, kPcOffset);
    s.port_7ffd = file[kPortOffset];
    const unsigned paged = s.port_7ffd & 7;
    copy_bank(file, kHeaderSize, s, 5);
    copy_bank(file, kHeaderSize + kSnapshotBankSize, s, 2);
    copy_bank(file, kHeaderSize + 2 * kSnapshotBankSize, s, paged);
    size_t at = kMoreBanksOffset;
    for (unsigned bank = 0; bank < 8; ++bank) {
        if (bank == 2 || bank == 5 || bank == paged) continue;
        if (file.size() - at < kSnapshotBankSize) return Error::make("SNA 128K: truncated at bank {}", bank);
        copy_bank(file, at, s, bank);
        at += kSnapshotBankSize;
    }
    return s;
}
