#include "spectrum/fdc.h"

#include <algorithm>

namespace {

enum CommandCode : uint8_t {
    kSpecify = 3,
    kSenseDriveStatus = 4,
    kWriteData = 5,
    kReadData = 6,
    kRecalibrate = 7,
    kSenseInterruptStatus = 8,
    kReadId = 10,
    kFormatTrack = 13,
    kSeek = 15,
};

// Bytes each command takes, the command byte included; every other code is a one-byte invalid command.
constexpr std::array<uint8_t, 32> kCommandLength = [] {
    std::array<uint8_t, 32> t{};
    t.fill(1);
    t[kSpecify] = 3;
    t[kSenseDriveStatus] = 2;
    t[kWriteData] = 9;
    t[kReadData] = 9;
    t[kRecalibrate] = 2;
    t[kSenseInterruptStatus] = 1;
    t[kReadId] = 2;
    t[kFormatTrack] = 6;
    t[kSeek] = 3;
    return t;
}();

constexpr std::array<uint8_t, 5> kMainStatus = {0x80, 0x90, 0xF0, 0xB0, 0xD0};

constexpr uint8_t kSt0Abnormal = 0x40;
constexpr uint8_t kSt0NotReady = 0x48;  // abnormal termination, drive not ready
constexpr uint8_t kSt0SeekEnd = 0x20;
constexpr uint8_t kSt0SeekFailed = 0x68;  // seek end, abnormal termination, drive not ready
constexpr uint8_t kSt0Invalid = 0x80;
constexpr uint8_t kSt1EndOfCylinder = 0x80;
constexpr uint8_t kSt1NotWritable = 0x02;
constexpr uint8_t kSt1NoData = 0x05;
constexpr uint8_t kSt1MissingAddressMark = 0x01;
constexpr uint8_t kSt3WriteProtected = 0x40;
constexpr uint8_t kSt3Ready = 0x20;
constexpr uint8_t kSt3Track0 = 0x10;
constexpr uint8_t kSt3TwoSide = 0x08;

// The largest size code the uPD765 formats (16 KiB sectors); larger codes are taken as this one.
constexpr uint8_t kMaxFormatSizeCode = 7;

uint8_t code_of(uint8_t command_byte) { return command_byte & 0x1F; }  // MT, MF and SK are ignored

}  // namespace

uint8_t Fdc::main_status() const { return kMainStatus[static_cast<size_t>(phase)]; }

uint8_t Fdc::read_data_port() {
    switch (phase) {
        case FdcPhase::Result: {
            const uint8_t value = result_position < result_bytes.size() ? result_bytes[result_position] : 0;
            if (++result_position >= result_length) phase = FdcPhase::Idle;
            return value;
        }
        case FdcPhase::ExecutionRead: {
            if (buffer_position >= buffer.size()) return 0xFF;
            const uint8_t value = buffer[buffer_position++];
            if (buffer_position == buffer.size()) continue_read();
            return value;
        }
        default: return 0xFF;
    }
}

void Fdc::write_data_port(uint8_t value) {
    switch (phase) {
        case FdcPhase::Idle:
            command_bytes[0] = value;
            command_length = kCommandLength[code_of(value)];
            command_position = 1;
            phase = FdcPhase::Command;
            if (command_position >= command_length) run_command();
            break;
        case FdcPhase::Command:
            if (command_position < command_bytes.size()) command_bytes[command_position] = value;
            if (++command_position >= command_length) run_command();
            break;
        case FdcPhase::ExecutionWrite:
            if (buffer_position >= buffer.size()) break;
            buffer[buffer_position++] = value;
            if (buffer_position < buffer.size()) break;
            if (code_of(command_bytes[0]) == kFormatTrack) {
                finish_format();
            } else {
                finish_write();
            }
            break;
        default: break;
    }
}

void Fdc::set_motor(bool on) {
    motor = on;
    if (!on) phase = FdcPhase::Idle;
}

void Fdc::insert(DiskImage image) {
    image.writable = true;
    disk = std::move(image);
    turned_over = 0;
}

void Fdc::eject() {
    disk.reset();
    turned_over = 0;
}

bool Fdc::flip() {
    if (!disk || disk->sides < 2) return false;
    turned_over ^= 1;
    return true;
}

Result<void> Fdc::validate() const {
    const auto phase_index = static_cast<size_t>(phase);
    if (phase_index >= kMainStatus.size()) return Error::make("floppy controller phase {} is not 0-4", phase_index);
    const uint8_t code = code_of(command_bytes[0]);
    if (command_length > command_bytes.size() || command_position > command_length)
        return Error::make("floppy controller command position {} of {} is outside its 9 bytes", command_position,
                           command_length);
    if (phase == FdcPhase::Command && (command_length != kCommandLength[code] || command_position == command_length))
        return Error::make("floppy controller is collecting {} of {} bytes of command 0x{:02X}", command_position,
                           command_length, command_bytes[0]);
    if (result_length > result_bytes.size() || result_position > result_length ||
        (phase == FdcPhase::Result && result_position == result_length))
        return Error::make("floppy controller result position {} of {} is outside its 7 bytes", result_position,
                           result_length);
    const bool transfer = phase == FdcPhase::ExecutionRead || phase == FdcPhase::ExecutionWrite;
    // A transfer always has a byte left to move: a full buffer completes at once.
    if (buffer_position > buffer.size() || (transfer && buffer_position == buffer.size()))
        return Error::make("floppy controller buffer position {} is past its {} bytes", buffer_position, buffer.size());
    if ((phase == FdcPhase::ExecutionRead && code != kReadData) ||
        (phase == FdcPhase::ExecutionWrite && code != kWriteData && code != kFormatTrack))
        return Error::make("floppy controller is transferring data for command 0x{:02X}", command_bytes[0]);
    if (activity > kFdcActivityFrames)
        return Error::make("floppy controller activity count {} is above {}", activity, kFdcActivityFrames);
    if (turned_over > 1) return Error::make("floppy controller turned-over flag {} is not 0 or 1", turned_over);
    if (turned_over && (!disk || disk->sides < 2))
        return Error("floppy controller has a single-sided or no disk turned over");
    if (disk) {
        if (auto valid = disk->validate(); !valid) return valid.error().context("floppy controller disk");
    }
    return success();
}

void Fdc::answer(std::initializer_list<uint8_t> bytes) {
    result_bytes.fill(0);
    std::copy(bytes.begin(), bytes.end(), result_bytes.begin());
    result_length = static_cast<uint8_t>(bytes.size());
    result_position = 0;
    phase = FdcPhase::Result;
}

void Fdc::begin_transfer(FdcPhase transfer) {
    buffer_position = 0;
    phase = transfer;
    writing = transfer == FdcPhase::ExecutionWrite;
    activity = kFdcActivityFrames;
}

std::optional<size_t> Fdc::track_index(uint8_t c, uint8_t h) const {
    if (!disk) return std::nullopt;
    // A single-sided disk has no side 1 to read, whatever the head asked for.
    if (disk->sides == 1) {
        if (h != 0) return std::nullopt;
        return c;
    }
    return size_t{c} * disk->sides + ((turned_over + h) & 1);
}

Sector* Fdc::find_sector(uint8_t c, uint8_t h, uint8_t r) {
    const auto index = track_index(c, h);
    if (!index || *index >= disk->tracks.size()) return nullptr;
    auto& sectors = disk->tracks[*index].sectors;
    // Only R is compared: +3DOS and copy-protected disks alike find sectors by number.
    const auto it = std::find_if(sectors.begin(), sectors.end(), [r](const Sector& s) { return s.r == r; });
    return it == sectors.end() ? nullptr : &*it;
}

void Fdc::run_command() {
    switch (code_of(command_bytes[0])) {
        case kSpecify: phase = FdcPhase::Idle; break;
        case kSenseDriveStatus: answer({drive_status()}); break;
        case kRecalibrate:
        case kSeek: {
            // A drive that is not ready steps nowhere, and the present cylinder is what the controller reports.
            const bool recalibrate = code_of(command_bytes[0]) == kRecalibrate;
            if (ready()) unit_cylinder() = recalibrate ? 0 : command_bytes[2];
            pending_interrupt = (ready() ? kSt0SeekEnd : kSt0SeekFailed) | unit();
            reported_cylinder = unit_cylinder();
            phase = FdcPhase::Idle;
            break;
        }
        case kSenseInterruptStatus:
            if (pending_interrupt) {
                answer({*pending_interrupt, reported_cylinder});
                pending_interrupt.reset();
            } else {
                answer({kSt0Invalid});
            }
            break;
        case kReadId: read_id(); break;
        case kReadData: start_read(); break;
        case kWriteData: start_write(); break;
        case kFormatTrack: start_format(); break;
        default: answer({kSt0Invalid}); break;
    }
}

uint8_t Fdc::drive_status() const {
    // No drive B answers: every line it would drive reads inactive, which +3DOS takes as "no drive B".
    if (!drive_fitted()) return unit() | kSt3TwoSide;
    uint8_t st3 = unit() | kSt3TwoSide | (present_cylinders[unit() & 1] == 0 ? kSt3Track0 : 0);
    if (ready()) st3 |= kSt3Ready;
    // The 3" drive signals write protection while it holds no disk.
    if (!disk || !disk->writable) st3 |= kSt3WriteProtected;
    return st3;
}

void Fdc::not_ready() { answer({static_cast<uint8_t>(kSt0NotReady | unit()), 0, 0, 0, 0, 0, 0}); }

void Fdc::read_id() {
    // A drive that is not ready is never searched, so there is no missing address mark to report.
    if (!has_disk()) return not_ready();
    // The track under the head of the addressed unit, on the side its head bit selects.
    const auto index = track_index(unit_cylinder(), (command_bytes[1] >> 2) & 1);
    if (index && *index < disk->tracks.size() && !disk->tracks[*index].sectors.empty()) {
        const Sector& s = disk->tracks[*index].sectors.front();
        return answer({0, 0, 0, s.c, s.h, s.r, s.n});
    }
    // A ready drive over a blank track finds no address mark; "not ready" would make +3DOS refuse to
    // format a blank disk.
    answer({kSt0Abnormal, kSt1MissingAddressMark, 0, 0, 0, 0, 0});
}

uint8_t Fdc::take_operands() {
    operation_c = command_bytes[2];
    operation_h = command_bytes[3];
    operation_r = command_bytes[4];
    end_of_track = command_bytes[6];
    gap_length = command_bytes[7];
    data_length = command_bytes[8];
    return command_bytes[5];
}

void Fdc::start_read() {
    const uint8_t n = take_operands();
    if (!has_disk()) return not_ready();
    const Sector* s = find_sector(operation_c, operation_h, operation_r);
    if (!s) return answer({kSt0Abnormal, kSt1NoData, 0, operation_c, operation_h, operation_r, n});
    buffer = s->data;
    buffer_position = 0;
    if (s->st1 != 0 || s->st2 != 0)
        return answer({kSt0Abnormal, s->st1, s->st2, operation_c, operation_h, operation_r, n});
    begin_transfer(FdcPhase::ExecutionRead);
    if (buffer.empty()) continue_read();
}

void Fdc::continue_read() {
    const uint8_t n = command_bytes[5];
    // Sectors without data are passed at once; R only climbs, so this ends by the end of track.
    for (;;) {
        // No terminal count on the +3: every read ends here, at the end of the cylinder.
        if (operation_r >= end_of_track)
            return answer({kSt0Abnormal, kSt1EndOfCylinder, 0, operation_c, operation_h, operation_r, n});
        ++operation_r;
        const Sector* s = disk ? find_sector(operation_c, operation_h, operation_r) : nullptr;
        if (!s) return answer({kSt0Abnormal, kSt1NoData, 0, operation_c, operation_h, operation_r, n});
        if (s->st1 != 0 || s->st2 != 0)
            return answer({kSt0Abnormal, s->st1, s->st2, operation_c, operation_h, operation_r, n});
        buffer = s->data;
        buffer_position = 0;
        if (!buffer.empty()) return;
    }
}

void Fdc::start_write() {
    const uint8_t n = take_operands();
    if (!has_disk()) return not_ready();
    if (!disk->writable) return answer({kSt0Abnormal, kSt1NotWritable, 0, operation_c, operation_h, operation_r, n});
    // The controller looks for the sector id before it asks for data, so a missing sector ends it here.
    const Sector* s = find_sector(operation_c, operation_h, operation_r);
    if (!s) return answer({kSt0Abnormal, kSt1NoData, 0, operation_c, operation_h, operation_r, n});
    buffer.assign(s->data.size(), 0);
    begin_transfer(FdcPhase::ExecutionWrite);
    if (buffer.empty()) finish_write();
}

void Fdc::finish_write() {
    const uint8_t n = command_bytes[5];
    if (!disk) return not_ready();  // ejected during the transfer
    Sector* s = find_sector(operation_c, operation_h, operation_r);
    if (!s) return answer({kSt0Abnormal, kSt1NoData, 0, operation_c, operation_h, operation_r, n});
    // A sector keeps its length: it differs only when the disk was changed during the transfer.
    std::copy_n(buffer.begin(), std::min(buffer.size(), s->data.size()), s->data.begin());
    answer({0, 0, 0, operation_c, operation_h, operation_r, n});
}

void Fdc::start_format() {
    const uint8_t filler = command_bytes[5];
    if (!has_disk()) return not_ready();
    if (!disk->writable)
        return answer({kSt0Abnormal, kSt1NotWritable, 0, operation_c, operation_h, operation_r, filler});
    if (!track_index(unit_cylinder(), (command_bytes[1] >> 2) & 1))
        return not_ready();                          // side 1 of a single-sided disk
    buffer.assign(size_t{command_bytes[3]} * 4, 0);  // C, H, R, N for each sector
    begin_transfer(FdcPhase::ExecutionWrite);
    if (buffer.empty()) finish_format();
}

void Fdc::finish_format() {
    const uint8_t filler = command_bytes[5];
    const auto index = track_index(unit_cylinder(), (command_bytes[1] >> 2) & 1);
    if (!index) return not_ready();  // the disk went during the transfer
    const size_t length = size_t{128} << std::min(command_bytes[2], kMaxFormatSizeCode);
    Track track;
    track.sectors.reserve(buffer.size() / 4);
    for (size_t i = 0; i + 4 <= buffer.size(); i += 4)
        track.sectors.push_back(
            Sector{buffer[i], buffer[i + 1], buffer[i + 2], buffer[i + 3], 0, 0, std::vector<uint8_t>(length, filler)});

    // The rebuilt track must leave the image within the limits a disk file is held to.
    uint64_t data = disk->data_size() + uint64_t{track.sectors.size()} * length;
    uint64_t sectors = disk->sector_count() + track.sectors.size();
    if (*index < disk->tracks.size()) {
        for (const Sector& s : disk->tracks[*index].sectors) data -= s.data.size();
        sectors -= disk->tracks[*index].sectors.size();
    }
    if (data > kMaxDiskData || sectors > kMaxDiskSectors)
        return answer({kSt0Abnormal, kSt1NotWritable, 0, operation_c, operation_h, operation_r, filler});
    if (*index >= disk->tracks.size()) disk->tracks.resize(*index + 1);
    disk->tracks[*index] = std::move(track);
    answer({0, 0, 0, operation_c, operation_h, operation_r, filler});
}
