// The +3's uPD765 floppy controller as +3DOS drives it: commands, sector transfers and results through
// the data port, run at once against the in-memory disk. Owns the disk; the machine decodes ports 0x2FFD,
// 0x3FFD and the motor bit of 0x1FFD, and ticks the activity count once a frame.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "common/enum_variants.h"
#include "common/result.h"
#include "spectrum/disk_image.h"

enum class FdcPhase : uint8_t {
    Idle,            // waiting for a command byte
    Command,         // collecting command bytes
    ExecutionRead,   // sector data from controller to CPU
    ExecutionWrite,  // sector data or format ids from CPU to controller
    Result,          // result bytes from controller to CPU
};

template <>
struct EnumVariants<FdcPhase> {
    static constexpr uint32_t count = 5;
};

inline constexpr uint8_t kFdcActivityFrames = 50;

struct Fdc {
    FdcPhase phase = FdcPhase::Idle;
    std::array<uint8_t, 9> command_bytes{};  // byte 0 is the command code
    uint8_t command_length = 0;
    uint8_t command_position = 0;
    std::array<uint8_t, 7> result_bytes{};  // ST0, ST1, ST2, C, H, R, N; or ST0, PCN; or ST3
    uint8_t result_length = 0;
    uint8_t result_position = 0;
    std::array<uint8_t, 2> present_cylinders{};  // units 0 and 1 (2 and 3 share them); no drive B moves unit 1
    bool motor = false;
    std::optional<DiskImage> disk;  // none = empty drive
    std::vector<uint8_t> buffer;    // sector data of the execution phase
    uint64_t buffer_position = 0;
    bool writing = false;  // the execution phase takes bytes from the CPU
    uint8_t operation_c = 0;
    uint8_t operation_h = 0;
    uint8_t operation_r = 0;  // moves on during a multi-sector read
    uint8_t end_of_track = 0;
    uint8_t gap_length = 0;                    // kept, not used
    uint8_t data_length = 0;                   // kept, not used
    std::optional<uint8_t> pending_interrupt;  // ST0 of the last SEEK or RECALIBRATE
    uint8_t reported_cylinder = 0;
    uint8_t activity = 0;     // frames the drive light stays on
    uint8_t turned_over = 0;  // 1 = side B faces the head

    uint8_t main_status() const;  // port 0x2FFD
    uint8_t read_data_port();     // port 0x3FFD
    void write_data_port(uint8_t value);
    void set_motor(bool on);  // bit 3 of every 0x1FFD write; off abandons any command
    void tick_frame() {
        if (activity != 0) --activity;
    }

    void insert(DiskImage image);  // a command in progress continues against the new disk
    void eject();
    bool flip();  // false with no disk or a single-sided one

    // The drive status fields the machine reports.
    char drive_side() const { return disk && disk->sides > 1 && turned_over ? 'B' : 'A'; }
    bool active() const { return activity != 0; }
    uint8_t disk_sides() const { return disk ? disk->sides : 0; }

    // Refuses a record no sequence of port accesses could leave (a corrupt or hostile savestate).
    Result<void> validate() const;

private:
    void run_command();
    uint8_t take_operands();  // C, H, R, EOT, GPL, DTL of READ/WRITE DATA; gives N
    void start_read();
    void continue_read();
    void start_write();
    void finish_write();
    void start_format();
    void finish_format();
    void read_id();
    uint8_t drive_status() const;  // ST3 of the addressed unit
    void not_ready();
    void answer(std::initializer_list<uint8_t> bytes);
    void begin_transfer(FdcPhase transfer);
    std::optional<size_t> track_index(uint8_t c, uint8_t h) const;
    Sector* find_sector(uint8_t c, uint8_t h, uint8_t r);
    uint8_t unit() const { return command_bytes[1] & 3; }
    uint8_t& unit_cylinder() { return present_cylinders[unit() & 1]; }
    // The +3 decodes only the low unit bit: units 0 and 2 are its one drive, units 1 and 3 a drive B it lacks.
    bool drive_fitted() const { return (unit() & 1) == 0; }
    bool has_disk() const { return drive_fitted() && disk; }
    bool ready() const { return has_disk() && motor; }
};

template <class V>
void visit_fields(V& v, Fdc& r) {
    v("phase", r.phase);
    v("command_bytes", r.command_bytes);
    v("command_length", r.command_length);
    v("command_position", r.command_position);
    v("result_bytes", r.result_bytes);
    v("result_length", r.result_length);
    v("result_position", r.result_position);
    v("present_cylinders", r.present_cylinders);
    v("motor", r.motor);
    v("disk", r.disk);
    v("buffer", r.buffer);
    v("buffer_position", r.buffer_position);
    v("writing", r.writing);
    v("operation_c", r.operation_c);
    v("operation_h", r.operation_h);
    v("operation_r", r.operation_r);
    v("end_of_track", r.end_of_track);
    v("gap_length", r.gap_length);
    v("data_length", r.data_length);
    v("pending_interrupt", r.pending_interrupt);
    v("reported_cylinder", r.reported_cylinder);
    v("activity", r.activity);
    v("turned_over", r.turned_over);
}
