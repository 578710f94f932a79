// One emulated SD card: its image side (path, sector store, copy-on-write overlay, registers) and its SPI
// protocol state. Owns its store; the SPI controller (spi_controller.h) picks the card and feeds it bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_variants.h"
#include "common/result.h"
#include "machines/media_status.h"
#include "sdcard/block_store.h"
#include "sdcard/card_registers.h"

// Where the host's loop devices and mounts are read; tests point these at a fake tree.
struct HostPaths {
    std::filesystem::path sys_block = "/sys/block";
    std::filesystem::path proc_mounts = "/proc/mounts";
};

enum class PhaseKind : uint8_t { Idle, Collecting, Responding, ReadMulti, WriteSingle, WriteMulti };
template <>
struct EnumVariants<PhaseKind> {
    static constexpr uint32_t count = 6;
    static constexpr std::array<std::string_view, 6> names{"Idle",      "Collecting",  "Responding",
                                                           "ReadMulti", "WriteSingle", "WriteMulti"};
};
enum class PendingKind : uint8_t { Idle, ReadMulti, WriteSingle, WriteMulti };
template <>
struct EnumVariants<PendingKind> {
    static constexpr uint32_t count = 4;
    static constexpr std::array<std::string_view, 4> names{"Idle", "ReadMulti", "WriteSingle", "WriteMulti"};
};

// What the card does with the bytes it receives; only the fields of `kind` mean anything.
struct Phase {
    static constexpr bool kTaggedByKind = true;  // saved as its kind and that kind's fields
    PhaseKind kind = PhaseKind::Idle;
    uint8_t count = 0;                // Collecting: bytes in cmd
    std::array<uint8_t, 6> cmd{};     // Collecting
    std::vector<uint8_t> data;        // Responding: the reply; ReadMulti: the packet; writes: the block so far
    uint64_t pos = 0;                 // Responding, ReadMulti
    uint32_t sector = 0;              // ReadMulti and the writes
    bool got_token = false;           // the writes
};

template <class V>
void visit_fields(V& v, Phase& r) {
    v("kind", r.kind);
    switch (r.kind) {
        case PhaseKind::Idle: break;
        case PhaseKind::Collecting:
            v("count", r.count);
            v("buf", r.cmd);
            break;
        case PhaseKind::Responding:
            v("data", r.data);
            v("pos", r.pos);
            break;
        case PhaseKind::ReadMulti:
            v("sector", r.sector);
            v("chunk", r.data);
            v("pos", r.pos);
            break;
        case PhaseKind::WriteSingle:
        case PhaseKind::WriteMulti:
            v("sector", r.sector);
            v("got_token", r.got_token);
            v("buf", r.data);
            break;
    }
}

struct PendingOp {
    static constexpr bool kTaggedByKind = true;
    PendingKind kind = PendingKind::Idle;
    uint32_t sector = 0;
};

template <class V>
void visit_fields(V& v, PendingOp& r) {
    v("kind", r.kind);
    if (r.kind != PendingKind::Idle) v("sector", r.sector);
}

struct SdCard {
    // Protocol side, saved.
    Phase phase;
    PendingOp pending;
    bool app_cmd = false;
    bool idle = true;
    bool init_complete = false;
    uint32_t sectors_read = 0;
    uint32_t sectors_written = 0;
    bool read_only = false;  // copy-on-write: writes go to write_overlay and never reach the image
    std::map<uint32_t, std::vector<uint8_t>> write_overlay;
    CardRegister csd = make_csd(0);
    std::optional<uint8_t> last_command;

    // Image side, not saved.
    std::optional<std::filesystem::path> path;
    std::unique_ptr<BlockStore> store;
    bool partition_valid = false;
    uint32_t writes_since_flush = 0;

    // Opens an image as a new card; read_only asks for copy-on-write.
    static Result<SdCard> open(const std::filesystem::path& path, bool read_only, const HostPaths& host = {});
    // After a state restore: the live card's image goes on under the restored card's protocol state.
    static void adopt_backing(SdCard& restored, SdCard& live);

    SdCardStatus status() const;
    // One SPI exchange with this card, selected.
    uint8_t exchange(uint8_t byte);
    // Chip select going high: back to waiting for a command.
    void deselect();
    std::vector<uint8_t> read_block(uint32_t sector);
    // False when the sector did not reach the image (or the overlay).
    bool write_block(uint32_t sector, std::span<const uint8_t, kSectorSize> data);
    void flush_store();

private:
    void run_command();
    void finish_response();
};

template <class V>
void visit_fields(V& v, SdCard& r) {
    v("phase", r.phase);
    v("pending", r.pending);
    v("app_cmd", r.app_cmd);
    v("idle", r.idle);
    v("init_complete", r.init_complete);
    v("sectors_read", r.sectors_read);
    v("sectors_written", r.sectors_written);
    v("read_only", r.read_only);
    // A reader refuses an overlay entry that is not one sector as it meets it, before the rest costs memory.
    if constexpr (requires { v.read_blocks("write_overlay", r.write_overlay, kSectorSize); })
        v.read_blocks("write_overlay", r.write_overlay, kSectorSize);
    else
        v("write_overlay", r.write_overlay);
    v("csd", r.csd);
    v("last_command", r.last_command);
}

// A restored card whose buffers could not have come from a running card.
Result<void> check_restored(const SdCard& card);

enum class ImageKind : uint8_t { Raw, Zstd, Gzip, Zip };
// The kind told by an image's first bytes (up to four).
ImageKind image_kind(std::span<const uint8_t> magic);

struct DecodedImage {
    std::vector<uint8_t> bytes;
    uint64_t sectors = 0;
};
// What a decompressed image may take: the host's available memory, at most 8 GiB.
uint64_t decompress_limit();
// Unpacks a compressed image whole; more than `limit` bytes is an error, as is a failed allocation.
Result<DecodedImage> decompress_image(const std::filesystem::path& path, ImageKind kind,
                                      uint64_t limit = decompress_limit());

// Exclusive non-blocking flock, retried every 20 ms while busy, 16 attempts in all; the system error on failure
// (its number in error_number when asked).
Result<void> lock_image_file(int fd, int* error_number = nullptr);

// The loop device a host holds the image on (e.g. "/dev/loop3") and where its partitions are mounted.
struct HostMount {
    std::string loop_device;
    std::vector<std::string> mount_points;
};
std::optional<HostMount> host_mount(const std::filesystem::path& image, const HostPaths& host = {});

// Whether two paths name one existing file, whatever their spelling or links; a card's lock is per file.
bool same_image_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Partition 0 of sector 0 looks usable for an image of `sectors` sectors.
bool partition_entry_valid(std::span<const uint8_t> sector0, uint64_t sectors);
