// The SD card's SPI-mode command state machine: 6-byte commands, R1 answers, register and data packets,
// single and multi-block reads and writes of a high-capacity (block-addressed) card.
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "sdcard/spi_controller.h"

namespace {

// The static keeps the logger from the first call, so later calls only hand out its pointer.
spdlog::logger* protocol_log() {
    static const auto log = logger("sdcard::protocol");
    return log.get();
}
spdlog::logger* card_log() {
    static const auto log = logger("sdcard");
    return log.get();
}

// Counted in sectors by write_block: at 512 bytes each, a long run of writes is flushed every 512
// KiB.
constexpr uint32_t kFlushEvery = 1024;
constexpr size_t kWriteBlock = 514;  // the data and its CRC, which is not checked

// The byte that opened the command already counts as the first of six, so exchange needs five more
// before it calls run_command.
Phase collecting(uint8_t first) {
    Phase p;
    p.kind = PhaseKind::Collecting;
    p.count = 1;
    p.cmd[0] = first;
    return p;
}

// The read position starts at 0. This leaves `pending` alone, so a caller that wants something to
// follow the reply sets it separately.
Phase responding(std::vector<uint8_t> data) {
    Phase p;
    p.kind = PhaseKind::Responding;
    p.data = std::move(data);
    return p;
}

void append(std::vector<uint8_t>& to, std::span<const uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

void SdCard::flush_store() {
    if (store) store->flush();
    writes_since_flush = 0;
}

// A half-received command, an unread reply or an incomplete write block is dropped here. The
// initialisation flags stay, so the card need not be set up again at the next select.
void SdCard::deselect() {
    phase = Phase{};
    pending = PendingOp{};
    app_cmd = false;
}

// Looks in the overlay first, then in the store, and returns the sector wrapped as a data packet.
// The counter goes up even when the read fails.
std::vector<uint8_t> SdCard::read_block(uint32_t sector) {
    ++sectors_read;
    std::array<uint8_t, kSectorSize> buf;
    // This is what the host reads when there is neither an overlay entry nor a store; it also pads
    // an entry shorter than a sector.
    buf.fill(0xFF);
    if (auto it = write_overlay.find(sector); it != write_overlay.end()) {
        std::copy_n(it->second.begin(), std::min<size_t>(it->second.size(), kSectorSize), buf.begin());
    } else if (store && !store->read_sector(sector, buf)) {
        buf.fill(0xFF);  // a short read leaves nothing trustworthy
    }
    if (card_log()->should_log(spdlog::level::debug)) {
        // The sum wraps at 16 bits: 512 bytes of 0xFF add up to 0x1FE00 and are logged as FE00.
        uint16_t sum = 0;
        for (uint8_t b : buf) sum = static_cast<uint16_t>(sum + b);
        card_log()->debug("[sdcard] rd sector ${:08X} sum=${:04X} b0=${:02X}{:02X}{:02X}{:02X}", sector, sum, buf[0],
                          buf[1], buf[2], buf[3]);
    }
    return data_packet(buf);
}

// The result decides which data response exchange sends to the host. The counter includes refused
// writes.
bool SdCard::write_block(uint32_t sector, std::span<const uint8_t, kSectorSize> data) {
    ++sectors_written;
    card_log()->debug("[sdcard] write sector {} (total writes: {})", sector, sectors_written);
    // The card is as large as its image: a sector past the end is kept neither in the image nor in the overlay.
    if (store && sector >= store->sector_count()) return false;
    // Without a store the size check above is skipped, so a copy-on-write card with no image
    // accepts any sector number. Rewriting a sector replaces its one overlay entry.
    if (read_only) {
        write_overlay[sector].assign(data.begin(), data.end());
        return true;
    }
    // A sector written through supersedes the copy a restored copy-on-write card brought along.
    write_overlay.erase(sector);
    const bool stored = store && store->write_sector(sector, data);
    // Failed writes count towards the flush as well.
    if (++writes_since_flush >= kFlushEvery) flush_store();
    return stored;
}

// Runs as the last reply byte is taken and moves the card into whatever run_command or a finished
// write block left in `pending`. Taking `pending` out first makes sure it is started only once.
void SdCard::finish_response() {
    const PendingOp next = std::exchange(pending, PendingOp{});
    Phase p;
    p.sector = next.sector;
    switch (next.kind) {
        case PendingKind::Idle: break;
        case PendingKind::ReadMulti:
            p.kind = PhaseKind::ReadMulti;
            // The first block of a multi-block read is fetched only now, after R1 has gone out.
            p.data = read_block(next.sector);
            break;
        case PendingKind::WriteSingle:
        case PendingKind::WriteMulti:
            p.kind = next.kind == PendingKind::WriteSingle ? PhaseKind::WriteSingle : PhaseKind::WriteMulti;
            p.data.reserve(kWriteBlock);
            break;
    }
    phase = std::move(p);
}

// Each call takes one byte and gives one back. The byte that completes a command or a block is
// itself answered with 0xFF; the reply starts on the next exchange. Bytes received while a reply
// goes out are ignored.
uint8_t SdCard::exchange(uint8_t byte) {
    Phase& p = phase;
    switch (p.kind) {
        case PhaseKind::Idle:
            // A command byte starts with the bits 01: 0x51 opens CMD17, while the filler 0xFF has
            // both top bits set and is passed over.
            if ((byte & 0xC0) == 0x40) {
                p = collecting(byte);
            }
            return 0xFF;
        case PhaseKind::Collecting:
            if (p.count == 0 || p.count >= 6) {  // only a corrupt restore gets here
                p = Phase{};
                return 0xFF;
            }
            p.cmd[p.count++] = byte;
            if (p.count == 6) run_command();
            return 0xFF;
        case PhaseKind::Responding: {
            // The byte is copied out before finish_response replaces the phase and its data.
            const uint8_t reply = p.pos < p.data.size() ? p.data[p.pos] : 0xFF;
            ++p.pos;
            if (p.pos >= p.data.size()) finish_response();
            return reply;
        }
        case PhaseKind::ReadMulti: {
            // The host clocks data out with 0xFF, so a byte starting with 01 is a new command,
            // normally CMD12 (0x4C). The rest of the current block is dropped.
            if ((byte & 0xC0) == 0x40) {
                p = collecting(byte);
                return 0xFF;
            }
            const uint8_t reply = p.pos < p.data.size() ? p.data[p.pos] : 0xFF;
            // The next sector is loaded as soon as the last byte of this one is taken, so
            // sectors_read runs one ahead of what the host has received.
            if (++p.pos >= p.data.size()) {
                ++p.sector;
                p.data = read_block(p.sector);
                p.pos = 0;
            }
            return reply;
        }
        case PhaseKind::WriteSingle:
        case PhaseKind::WriteMulti: {
            const bool multi = p.kind == PhaseKind::WriteMulti;
            if (!p.got_token) {
                // Bytes before the start token are skipped, command bytes included. 0xFC starts
                // each block of a multi-block write, 0xFE a single block, and 0xFD ends the
                // multi-block write.
                if (byte == (multi ? 0xFC : 0xFE)) {
                    p.got_token = true;
                } else if (multi && byte == 0xFD) {
                    flush_store();
                    p = responding({0x00, 0xFF});
                    pending = PendingOp{};
                }
                return 0xFF;
            }
            p.data.push_back(byte);
            if (p.data.size() >= kWriteBlock) {
                // Copied out because assigning the response to `p` below wipes the phase that
                // holds it.
                const uint32_t sector = p.sector;
                const bool stored = write_block(sector, std::span<const uint8_t, kSectorSize>(p.data.data(), kSectorSize));
                // 0x05 data accepted, 0x0D write error; then one busy byte and ready.
                p = responding({static_cast<uint8_t>(stored ? 0x05 : 0x0D), 0x00, 0xFF});
                // A multi-block write then waits for a new token at the following sector, even
                // after a write error: CMD25 at 100 fills 100, 101 and so on until 0xFD.
                pending = multi ? PendingOp{PendingKind::WriteMulti, sector + 1} : PendingOp{};
            }
            return 0xFF;
        }
    }
    return 0xFF;
}

// Decodes the six collected bytes, builds the whole reply at once and leaves any follow-up
// transfer in `pending`. The last byte, the CRC, is not looked at.
void SdCard::run_command() {
    const std::array<uint8_t, 6> buf = phase.cmd;
    const uint8_t index = buf[0] & 0x3F;
    // Big-endian, and a sector number for reads and writes: bytes 00 00 01 00 mean sector 256.
    const uint32_t arg = uint32_t{buf[1]} << 24 | uint32_t{buf[2]} << 16 | uint32_t{buf[3]} << 8 | buf[4];
    // The CMD55 prefix covers just the next command, so it is cleared before the switch, where
    // CMD55 may set it again.
    const bool app = std::exchange(app_cmd, false);
    std::vector<uint8_t> r;
    PendingOp next;
    // Reads `idle` at the moment of the call, so a case that changes the flag must do so before
    // calling it.
    const auto r1 = [this] { return static_cast<uint8_t>(idle ? 0x01 : 0x00); };
    if (app) {
        switch (index) {
            case 23: r = {0xFF, r1()}; break;
            case 41:
                idle = false;
                if (!init_complete) {
                    init_complete = true;
                    protocol_log()->debug("[sdcard] init complete (HCS={})", (arg >> 30 & 1) != 0);
                }
                r = {0xFF, 0x00};
                break;
            default:
                protocol_log()->warn("[sdcard] unimplemented ACMD{} arg=${:08X}", index, arg);
                r = {0xFF, 0x04};
                break;
        }
    } else {
        last_command = index;
        switch (index) {
            case 0:
                idle = true;
                init_complete = false;
                r = {0xFF, 0x01};
                break;
            case 1:
                idle = false;
                init_complete = true;
                r = {0xFF, 0x00};
                break;
            // Echoes the argument, so the host finds its own check pattern in the last byte.
            case 8: r = {0xFF, r1(), buf[1], buf[2], buf[3], buf[4]}; break;
            case 9:
                r = {0xFF, r1()};
                append(r, data_packet(csd));
                break;
            case 10:
                r = {0xFF, r1()};
                append(r, data_packet(card_cid()));
                break;
            case 12:
                flush_store();
                r = {0xFF, 0x00, 0x00, 0xFF};
                break;
            case 13: r = {0xFF, r1(), 0x00}; break;
            case 16:
            case 59: r = {0xFF, r1()}; break;
            case 17:
                r = {0xFF, r1()};
                // The sector is read now and travels in the same reply, right behind R1; no
                // pending operation is needed.
                append(r, read_block(arg));
                break;
            case 18:
                r = {0xFF, r1()};
                next = {PendingKind::ReadMulti, arg};
                break;
            case 24:
                r = {0xFF, r1()};
                next = {PendingKind::WriteSingle, arg};
                break;
            case 25:
                r = {0xFF, r1()};
                next = {PendingKind::WriteMulti, arg};
                break;
            case 55:
                app_cmd = true;
                r = {0xFF, r1()};
                break;
            // The first OCR byte has bit 6 for high capacity and bit 7 for power-up finished,
            // which is set only once the card has left idle.
            case 58: r = {0xFF, r1(), static_cast<uint8_t>(idle ? 0x40 : 0xC0), 0x00, 0x00, 0x00}; break;
            default:
                protocol_log()->warn("[sdcard] unimplemented CMD{} arg=${:08X}", index, arg);
                r = {0xFF, 0x04};
                break;
        }
    }
    if (protocol_log()->should_log(spdlog::level::debug)) {
        const auto first = std::find_if(r.begin(), r.end(), [](uint8_t b) { return b != 0xFF; });
        protocol_log()->debug("[sdcard] {}{} arg=${:08X} \u2192 R1=${:02X}", app ? "ACMD" : "CMD", index, arg,
                              first == r.end() ? 0xFF : *first);
    }
    r.insert(r.begin(), 0xFF);
    // Assigned for every command, so an operation left from an earlier one cannot follow this
    // reply.
    pending = next;
    phase = responding(std::move(r));
}

uint8_t SpiController::transfer(uint8_t byte) {
    ++transfers;
    // Select lines are active low. With both low (0xFC) slot 0 wins, and if it is empty the answer
    // is 0xFF without trying slot 1.
    std::optional<SdCard>* card = !(cs & 1) ? &sd0 : !(cs & 2) ? &sd1 : nullptr;
    if (!card || !*card) return 0xFF;
    return (*card)->exchange(byte);
}

void SpiController::set_chip_select(uint8_t value) {
    ++cs_writes;
    if (value == cs) return;
    // Compares against the old `cs`, so it must run before the assignment below. Going from 0xFE
    // to 0xFD raises bit 0 and resets only the card in slot 0.
    if (sd0 && (value & 1) && !(cs & 1)) sd0->deselect();
    if (sd1 && (value & 2) && !(cs & 2)) sd1->deselect();
    cs = value;
}

void SpiController::adopt_live_cards(SpiController& restored, SpiController& live) {
    for (uint8_t n = 0; n < 2; ++n) {
        std::optional<SdCard>& r = restored.slot(n);
        std::optional<SdCard>& l = live.slot(n);
        // A slot that is empty in the restored state stays empty, even if the live machine has a
        // card there.
        if (!r) continue;
        if (l) {
            SdCard::adopt_backing(*r, *l);
        } else {
            // No image to go on with: the restored card keeps its writes in memory, where its reads find them.
            r->store.reset();
            r->path.reset();
            r->read_only = true;
        }
    }
}
