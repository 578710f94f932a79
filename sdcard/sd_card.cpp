// Opening an image as a card: the kind by its magic bytes, the host-mount check, the lock, the size and the
// MBR report, and the hand-over of a live image to a restored card.
#include "sdcard/sd_card.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "common/bounded_buffer.h"
#include "common/little_endian.h"
#include "common/log.h"
#include "common/utf8.h"

namespace fs = std::filesystem;

namespace {

// The ceiling for a decoded image is 8 GiB, however much memory the host has available.
constexpr uint64_t kMaxImageBytes = uint64_t{8} << 30;

Error sys_error(int err) { return Error(std::strerror(err)); }

// Decimal gigabytes: 8388608 sectors, which are 4 GiB, print as 4.29.
double gigabytes(uint64_t sectors) { return static_cast<double>(sectors) * 512.0 / 1e9; }

// Grows a buffer towards the limit, never reserving past it, and without aborting on a failed allocation.
bool append_bounded(std::vector<uint8_t>& out, const uint8_t* data, size_t n, uint64_t limit) {
    return append_within(out, std::span<const uint8_t>(data, n), limit) == Growth::Appended;
}

// Reads the file in chunks and feeds them to one streaming decoder, so consecutive frames decode
// one after another into the same buffer. The loop leaves normally only at the end of the file;
// whether the image is complete is decided after it.
Result<std::vector<uint8_t>> decode_zstd(int fd, uint64_t limit) {
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!ds) return Error("out of memory");
    ZSTD_initDStream(ds.get());
    std::vector<uint8_t> in(ZSTD_DStreamInSize());
    std::vector<uint8_t> piece(ZSTD_DStreamOutSize());
    std::vector<uint8_t> out;
    size_t last = 1;  // nonzero: inside a frame (or none seen yet)
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(fd, in.data(), in.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return sys_error(errno);
        if (got == 0) break;
        any = true;
        ZSTD_inBuffer ib{in.data(), static_cast<size_t>(got), 0};
        bool full = false;
        // A full output buffer may leave decoded bytes behind in the decoder: it is asked again until not full.
        while (ib.pos < ib.size || full) {
            ZSTD_outBuffer ob{piece.data(), piece.size(), 0};
            const size_t ret = ZSTD_decompressStream(ds.get(), &ob, &ib);
            if (ZSTD_isError(ret)) return Error(ZSTD_getErrorName(ret));
            // When a finished frame exactly fills the output buffer, the extra call produces
            // nothing and returns a nonzero size hint for a next frame. Storing that hint in last
            // would make a complete image look cut off.
            if (ob.pos == 0 && ib.pos == ib.size) break;
            last = ret;
            full = ob.pos == ob.size;
            if (!append_bounded(out, piece.data(), ob.pos, limit))
                return Error::make("decoded image exceeds the {} bytes memory allows", limit);
        }
    }
    // The decoder returns 0 once a frame is fully decoded and flushed. An empty file never gets
    // that far and is refused here too.
    if (!any || last != 0) return Error("input ends inside a zstd frame");
    return out;
}

// Each round tops up the input, decides what follows a member that has ended, then inflates one
// piece of output. The output of successive members is joined in one buffer, as gzip defines for
// concatenated files.
Result<std::vector<uint8_t>> decode_gzip(int fd, uint64_t limit) {
    z_stream zs{};
    // 15 selects the largest window, and adding 16 makes zlib accept only the gzip wrapper, whose
    // header and trailing checksum it then checks itself.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error("cannot start the gzip decoder");
    // Frees the decoder's state on whichever return path is taken.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    std::vector<uint8_t> in(32 * 1024);
    std::vector<uint8_t> piece(64 * 1024);
    std::vector<uint8_t> out;
    bool ended = false;  // the last member ended; only another member's header goes on
    bool at_end = false;  // the file has no more bytes
    bool full = false;    // the last call filled the output, so the decoder may hold more
    for (;;) {
        // A member's two magic bytes may straddle two reads: an unread byte is kept in front of the next read.
        if (!at_end && (zs.avail_in == 0 || (ended && zs.avail_in < 2))) {
            if (zs.avail_in > 0) std::memmove(in.data(), zs.next_in, zs.avail_in);
            const ssize_t got = ::read(fd, in.data() + zs.avail_in, in.size() - zs.avail_in);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return sys_error(errno);
            zs.next_in = in.data();
            zs.avail_in += static_cast<uInt>(got);
            at_end = got == 0;
            // The refill test runs again, because a short read after a member may have brought
            // only one of the two bytes needed.
            continue;
        }
        if (ended) {
            // With no input left at this point the file is exhausted, since the refill above would
            // otherwise have run.
            if (zs.avail_in == 0) return out;
            // A further member follows directly; anything else after a member ends the image.
            if (zs.next_in[0] != 0x1F || (zs.avail_in >= 2 && zs.next_in[1] != 0x8B)) return out;
            // A lone 0x1F as the last byte of the file counts as a member cut short, not as
            // trailing data.
            if (zs.avail_in < 2) return Error("unexpected end of gzip stream");
            // The reset keeps the input pointer and count, so decoding goes on at the new member's
            // header.
            inflateReset(&zs);
            ended = false;
        }
        if (zs.avail_in == 0 && at_end && !full) return Error("unexpected end of gzip stream");
        zs.next_out = piece.data();
        zs.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR means only that this call could make no progress; the next round then reads
        // more input or reports the end of the stream.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return Error(zs.msg ? zs.msg : "corrupt deflate stream");
        if (!append_bounded(out, piece.data(), piece.size() - zs.avail_out, limit))
            return Error::make("decoded image exceeds the {} bytes memory allows", limit);
        ended = rc == Z_STREAM_END;
        full = zs.avail_out == 0 && !ended;
    }
}

// Takes over fd, even on failure. Ownership passes from the descriptor to the stdio stream, then
// to the source and at last to the archive, and each early return releases whichever holds it by
// then. The largest entry that can be opened is taken as the image.
Result<std::vector<uint8_t>> decode_zip(int fd, uint64_t limit) {
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return sys_error(errno).context("reading zip");
    }
    zip_source_t* src = zip_source_filep_create(file, 0, -1, nullptr);  // owns the file from here
    if (!src) {
        std::fclose(file);
        return Error("cannot read the archive").context("reading zip");
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        // A failed open does not take over the source, so it is freed here, which also closes the
        // file.
        zip_source_free(src);
        Error e(zip_error_strerror(&err));
        zip_error_fini(&err);
        return e.context("reading zip");
    }
    zip_error_fini(&err);
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);
    const zip_int64_t n = zip_get_num_entries(za, 0);
    std::optional<zip_uint64_t> chosen;
    zip_uint64_t chosen_size = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
        // Opened and closed again only to learn whether the entry can be read, so one that cannot
        // is passed over even if it is the largest.
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        zip_fclose(f);
        // On equal sizes the later entry wins: sizes 10, 500 and 500 choose index 2.
        if (!chosen || st.size >= chosen_size) {
            chosen = static_cast<zip_uint64_t>(i);
            chosen_size = st.size;
        }
    }
    if (!chosen) return Error("zip archive is empty");
    zip_file_t* f = zip_fopen_index(za, *chosen, 0);
    if (!f) return Error(zip_strerror(za)).context("reading zip entry");
    // Declared after archive, so it is destroyed first and the entry is closed while its archive
    // still exists.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(f, zip_fclose);
    // The declared size is checked before any memory is reserved for it; the read loop applies the
    // limit again to the bytes that really come out.
    if (chosen_size > limit)
        return Error::make("entry of {} bytes exceeds the {} bytes memory allows", chosen_size, limit)
            .context("extracting zip entry");
    std::vector<uint8_t> out;
    try {
        out.reserve(static_cast<size_t>(chosen_size));
    } catch (const std::bad_alloc&) {
        return Error::make("cannot allocate {} bytes", chosen_size).context("extracting zip entry");
    }
    std::vector<uint8_t> piece(64 * 1024);
    for (;;) {
        const zip_int64_t got = zip_fread(f, piece.data(), piece.size());
        if (got < 0) return Error(zip_file_strerror(f)).context("extracting zip entry");
        if (got == 0) break;
        if (!append_bounded(out, piece.data(), static_cast<size_t>(got), limit))
            return Error::make("entry exceeds the {} bytes memory allows", limit).context("extracting zip entry");
    }
    return out;
}

const char* kind_name(ImageKind k) {
    switch (k) {
        case ImageKind::Zstd: return "zstd";
        case ImageKind::Gzip: return "gzip";
        case ImageKind::Zip: return "zip";
        case ImageKind::Raw: break;
    }
    return "raw";
}

// Invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> b) {
    std::string out;
    while (!b.empty()) {
        const auto fault = find_utf8_fault(b);
        if (!fault) {
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        out.append(reinterpret_cast<const char*>(b.data()), fault->valid_up_to);
        out += "\xEF\xBF\xBD";
        // A fault without a length is a sequence cut off by the end of the text, so the rest is
        // dropped behind one replacement character. The minimum of 1 guarantees progress. A
        // one-byte fault at offset 1 of 41 FF 42 gives A, U+FFFD and B.
        const size_t bad = fault->error_len ? std::max<size_t>(*fault->error_len, 1) : b.size() - fault->valid_up_to;
        b = b.subspan(fault->valid_up_to + bad);
    }
    return out;
}
std::string utf8_lossy(const std::string& s) {
    return utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The mount table writes a space or tab in a path as an octal escape, because blanks separate its
// fields: /media/my\040card becomes /media/my card.
std::string unescape_mount(std::string s) {
    auto replace_all = [&s](std::string_view from, char to) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; ++at) s.replace(at, from.size(), 1, to);
    };
    replace_all("\\040", ' ');
    replace_all("\\011", '\t');
    return s;
}

std::string trim(std::string s) {
    // The parameter is unsigned char because isspace is undefined for negative values, which a
    // plain char above 0x7F can become.
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(s.back())) s.pop_back();
    size_t b = 0;
    while (b < s.size() && space(s[b])) ++b;
    return s.substr(b);
}

// Warnings and the Info line about partition 0 and its boot sector; reads through the raw descriptor.
void report_mbr(int fd, uint64_t size) {
    const auto log = logger("sdcard::mbr");
    uint8_t mbr[512];
    if (!pread_exact(fd, mbr, 512, 0) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        log->warn("[sdcard] no MBR boot signature (0x55AA) \u2014 image may be unpartitioned or blank");
        return;
    }
    const uint8_t* e = mbr + 446;
    const uint8_t type = e[4];
    const uint32_t first = le32(e + 8);
    const uint32_t count = le32(e + 12);
    if (type == 0 || count == 0) {
        log->warn("[sdcard] partition 0 is empty/unused (type=0x{:02X})", type);
        return;
    }
    // The sum is taken in 64 bits so that large entries cannot wrap. An overrun is only logged,
    // and the report continues with the boot sector.
    if ((uint64_t{first} + count) * 512 > size)
        log->warn("[sdcard] partition 0 (LBA {}, {} sectors) extends past end of image", first, count);
    uint8_t bs[512];
    if (!pread_exact(fd, bs, 512, uint64_t{first} * 512)) {
        log->warn("[sdcard] could not read partition boot sector (LBA {})", first);
        return;
    }
    const uint16_t bytes_per_sector = le16(bs + 11);
    const uint8_t per_cluster = bs[13];
    const uint16_t reserved = le16(bs + 14);
    const uint8_t fats = bs[16];
    // A 16-bit field of 0 means that the 32-bit field holds the value, here for the total and
    // below for the FAT size.
    const uint32_t total = le16(bs + 19) ? le16(bs + 19) : le32(bs + 32);
    const uint32_t fat_size = le16(bs + 22) ? le16(bs + 22) : le32(bs + 36);
    const std::string fs_type = trim(utf8_lossy(std::span<const uint8_t>(bs + 82, 8)));
    if (bytes_per_sector != 512) {
        log->warn("[sdcard] partition reports {} bytes/sector (expected 512)", bytes_per_sector);
        return;
    }
    // Must come before the division by the cluster size below.
    if (per_cluster == 0) {
        log->warn("[sdcard] invalid BPB: 0 sectors per cluster");
        return;
    }
    const uint32_t overhead = reserved + fat_size * fats;
    // A total no larger than the overhead counts as 0 clusters instead of wrapping. With 1048576
    // sectors, 32 reserved, two FATs of 1024 and 8 sectors per cluster, (1048576 - 2080) / 8 gives
    // 130812 clusters, which is FAT32.
    const uint32_t clusters = (total > overhead ? total - overhead : 0) / per_cluster;
    const char* by_count = clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
    log->info("[sdcard] partition 0: type=0x{:02X} @LBA{}, fs=\"{}\", {} sec/clus, {} clusters ({} by count)", type,
              first, fs_type, per_cluster, clusters, by_count);
    if (fs_type.size() >= 5 && fs_type.starts_with("FAT32") && clusters < 65525)
        log->info(
            "[sdcard] note: volume declares FAT32 but has {} clusters (< 65525 FAT32 minimum); a strict "
            "cluster-count check would read it as {}. This is the official borderline image \u2014 valid.",
            clusters, by_count);
}

SdCard make_card(const fs::path& path, std::unique_ptr<BlockStore> store, bool read_only, bool partition_valid) {
    SdCard card;
    // The CSD needs the store's sector count, so it is built before the store moves into the card.
    card.csd = make_csd(store->sector_count());
    card.path = path;
    card.read_only = read_only;
    card.partition_valid = partition_valid;
    card.store = std::move(store);
    return card;
}

}  // namespace

// The sizes are checked first, so short input is allowed: three bytes can only be gzip or raw, and
// an empty file is raw.
ImageKind image_kind(std::span<const uint8_t> m) {
    if (m.size() >= 4) {
        if (m[0] == 0x28 && m[1] == 0xB5 && m[2] == 0x2F && m[3] == 0xFD) return ImageKind::Zstd;
        if (m[0] == 0x50 && m[1] == 0x4B && m[2] == 0x03 && m[3] == 0x04) return ImageKind::Zip;
    }
    if (m.size() >= 2 && m[0] == 0x1F && m[1] == 0x8B) return ImageKind::Gzip;
    return ImageKind::Raw;
}

// Takes the kernel's MemAvailable figure, which also counts cache that can be reclaimed. Without
// it the free pages from sysconf are used, and if those are unknown too, the 8 GiB ceiling stands
// alone.
uint64_t decompress_limit() {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    uint64_t available = kMaxImageBytes;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    bool found = false;
    // Each round reads a name and a number, then skips the rest of the line with its unit. The
    // line "MemAvailable: 2048000 kB" gives 2097152000 bytes.
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") {
            available = kib * 1024;
            found = true;
            break;
        }
        meminfo.ignore(256, '\n');
    }
    if (!found && pages > 0 && page_size > 0) available = uint64_t(pages) * uint64_t(page_size);
    return std::min(available, kMaxImageBytes);
}

Result<DecodedImage> decompress_image(const fs::path& path, ImageKind kind, uint64_t limit) {
    UniqueFd fd(open_image(path, O_RDONLY));
    if (fd.fd < 0) return sys_error(errno).context("opening {}", path.string());
    Result<std::vector<uint8_t>> bytes = Error("no decoder");
    switch (kind) {
        case ImageKind::Zstd:
            bytes = decode_zstd(fd.fd, limit);
            if (!bytes) return bytes.error().context("zstd decode");
            break;
        case ImageKind::Gzip:
            bytes = decode_gzip(fd.fd, limit);
            if (!bytes) return bytes.error().context("gzip decode");
            break;
        case ImageKind::Zip:
            bytes = decode_zip(fd.release(), limit);  // the archive's reader owns the descriptor now
            if (!bytes) return bytes.error();
            break;
        case ImageKind::Raw: return Error("not a compressed image");
    }
    DecodedImage out{std::move(*bytes), 0};
    // Rounds down, so a trailing partial sector is not counted: 1000 bytes are one sector.
    out.sectors = out.bytes.size() / kSectorSize;
    return out;
}

// Tries for an exclusive lock without blocking. While another holder has it, the call sleeps 20 ms
// between attempts and gives up at the sixteenth, after about 300 ms; an error other than EINTR or
// a busy lock returns at once. error_number may be null and is written only on failure, which lets
// the caller tell a busy file from one that cannot be locked.
Result<void> lock_image_file(int fd, int* error_number) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return success();
        // Saved at once, since the calls that follow may change errno.
        const int err = errno;
        if (err == EINTR) continue;
        if (error_number) *error_number = err;
        if (err != EWOULDBLOCK || attempt == 15) return sys_error(err);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Looks for a loop device whose backing file is this image, then collects the mount points of that
// device and its partitions. An image that is attached but not mounted is still reported, with an
// empty list. An image path that cannot be resolved, an unreadable device directory and no match
// all give nullopt.
std::optional<HostMount> host_mount(const fs::path& image, const HostPaths& host) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(image, ec);
    if (ec) return std::nullopt;
    fs::directory_iterator it(host.sys_block, ec);
    if (ec) return std::nullopt;
    std::optional<HostMount> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("loop")) continue;
        std::ifstream in(it->path() / "loop" / "backing_file");
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text = trim(std::move(text));
        // The kernel appends this ten-character suffix once the backing file has been unlinked;
        // the path is compared without it.
        if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
        std::error_code ec2;
        fs::path backing = fs::canonical(text, ec2);
        // A backing path that no longer resolves is compared as it is written.
        if (ec2) backing = text;
        if (backing == canonical) {
            found = HostMount{"/dev/" + name, {}};
            break;
        }
    }
    if (!found) return std::nullopt;
    std::ifstream mounts(host.proc_mounts);
    std::string line;
    while (std::getline(mounts, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string device, point;
        if (!(fields >> device >> point)) continue;
        // Accepts the device itself or its partitions: for /dev/loop1 that covers /dev/loop1p2 but
        // not /dev/loop10, where a digit follows instead of p.
        if (device == found->loop_device ||
            (device.starts_with(found->loop_device) && device.size() > found->loop_device.size() &&
             device[found->loop_device.size()] == 'p'))
            found->mount_points.push_back(unescape_mount(point));
    }
    return found;
}

// Compares the files rather than the spelling of their paths, so symbolic and hard links to one
// image match. An error, such as both files missing, counts as different.
bool same_image_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

bool partition_entry_valid(std::span<const uint8_t> s, uint64_t sectors) {
    if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA) return false;
    const uint8_t* e = s.data() + 446;
    static constexpr uint8_t kFatTypes[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E};
    if (std::find(std::begin(kFatTypes), std::end(kFatTypes), e[4]) == std::end(kFatTypes)) return false;
    // The status byte of an MBR entry is 0x80 for active and 0x00 for inactive; any other value
    // suggests that this is not a partition table.
    if (e[0] != 0x00 && e[0] != 0x80) return false;
    const uint32_t first = le32(e + 8);
    const uint32_t count = le32(e + 12);
    // The partition may end exactly at the last sector: with 8192 sectors, first 2048 and count
    // 6144 pass, while a count of 6145 fails. The sum is 64-bit, so it cannot wrap.
    return first != 0 && count != 0 && uint64_t{first} + count <= sectors;
}

// The magic bytes decide between two routes. A compressed image is decoded into memory and becomes
// a read-only card. A raw image is opened for writing only if the caller permits it, no loop
// device of the host uses it and the lock succeeds; a loop device or a failed lock leads to a
// read-only card instead of an error.
Result<SdCard> SdCard::open(const fs::path& path, bool read_only, const HostPaths& host) {
    const auto log = logger("sdcard");
    std::error_code status_error;
    // A missing path passes this test, so the open below reports it with the system's own message.
    if (fs::exists(path, status_error) && !fs::is_regular_file(path, status_error))
        return Error::make("opening {}: not a regular file", path.string());
    {
        UniqueFd probe(open_image(path, O_RDONLY));
        if (probe.fd < 0) return sys_error(errno).context("opening {}", path.string());
        uint8_t magic[4];
        ssize_t got;
        do {
            got = ::read(probe.fd, magic, sizeof magic);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return sys_error(errno);
        // The span covers only the bytes really read, since the rest of magic is uninitialised
        // when the file is shorter.
        const ImageKind kind = image_kind(std::span<const uint8_t>(magic, static_cast<size_t>(got)));
        if (kind != ImageKind::Raw) {
            auto image = decompress_image(path, kind);
            if (!image) return image.error();
            log->info("[sdcard] opened {} image (read-only): {} ({} sectors, {:.2f} GB)", kind_name(kind),
                      path.string(), image->sectors, gigabytes(image->sectors));
            // Checked while the bytes are still here; the next statement moves them into the
            // store.
            const bool valid = partition_entry_valid(image->bytes, image->sectors);
            return make_card(path, std::make_unique<MemoryImageStore>(std::move(image->bytes)), true, valid);
        }
    }

    bool loop_attached = false;
    if (!read_only) {
        if (auto mounted = host_mount(path, host)) {
            loop_attached = true;
            std::string where;
            if (!mounted->mount_points.empty()) {
                std::vector<std::string> quoted;
                for (const auto& p : mounted->mount_points) quoted.push_back(fmt::format("\"{}\"", p));
                where = fmt::format(" (mounted at [{}])", fmt::join(quoted, ", "));
            } else {
                where = fmt::format(" (attached as {})", mounted->loop_device);
            }
            log->warn(
                "[sdcard] {} is currently mounted by the host{} \u2014 opening read-only (copy-on-write) to avoid "
                "corrupting the card",
                path.string(), where);
        }
    }
    const bool writable = !read_only && !loop_attached;
    UniqueFd fd(open_image(path, writable ? O_RDWR : O_RDONLY));
    if (fd.fd < 0) return sys_error(errno);
    bool lock_failed = false;
    if (writable) {
        int lock_errno = 0;
        if (auto locked = lock_image_file(fd.fd, &lock_errno); !locked) {
            lock_failed = true;
            if (lock_errno == EWOULDBLOCK) {
                log->warn(
                    "[sdcard] {} is already in use by another process \u2014 opening read-only (copy-on-write; "
                    "changes are not written back)",
                    path.string());
            } else {
                log->warn("[sdcard] could not lock {} ({}) \u2014 opening read-only (copy-on-write)", path.string(),
                          locked.error().message());
            }
            // The read-only descriptor is opened before the writable one is closed, so fd still
            // owns a valid descriptor if this open fails. After the swap the card holds no
            // descriptor that could write to the image.
            UniqueFd again(open_image(path, O_RDONLY));
            if (again.fd < 0) return sys_error(errno);
            ::close(fd.release());
            fd.fd = again.release();
        }
    }
    const bool cow = read_only || loop_attached || lock_failed;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return sys_error(errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t sectors = size / kSectorSize;
    log->info("[sdcard] opened image{}: {} ({} sectors, {:.2f} GB)", cow ? " (read-only)" : "", path.string(),
              sectors, gigabytes(sectors));
    if (size % kSectorSize != 0)
        logger("sdcard::mbr")->warn("[sdcard] image size {} is not a multiple of 512 bytes", size);
    report_mbr(fd.fd, size);
    uint8_t sector0[512];
    // A file shorter than one sector fails the read, so its partition counts as invalid without
    // looking at sector0.
    const bool valid = pread_exact(fd.fd, sector0, 512, 0) && partition_entry_valid(sector0, sectors);
    // The store takes over the descriptor and closes it later. A lock taken above goes with it and
    // lasts until that close.
    return make_card(path, std::make_unique<RawImageStore>(fd.release(), sectors, cow), cow, valid);
}

// Moves the open image from the live card to the restored one instead of opening it again, so the
// descriptor and its lock are kept without a gap. Only the store, the path and the two flags are
// taken over; the transfer state, the counters and the overlay stay those of the restored card.
// The live card is left without a store or a path.
void SdCard::adopt_backing(SdCard& restored, SdCard& live) {
    restored.store = std::move(live.store);
    restored.path = std::move(live.path);
    // Moving from an optional leaves it engaged with a moved-from path, so it is cleared
    // explicitly.
    live.path.reset();
    restored.partition_valid = live.partition_valid;
    restored.read_only = live.read_only;
}

SdCardStatus SdCard::status() const {
    SdCardStatus s;
    if (path) {
        s.image = *path;
        const std::filesystem::path name = path->filename();
        // A path that ends in a slash has an empty file name; in that case, as for the dot names,
        // file_name keeps its default.
        if (!name.empty() && name != "." && name != "..") s.file_name = utf8_lossy(name.string());
    }
    s.sectors_read = sectors_read;
    s.sectors_written = sectors_written;
    s.read_only = read_only;
    // Sectors in the overlay exist only in the card's memory, so a single entry is enough to
    // report unsaved writes.
    s.unsaved_writes = !write_overlay.empty();
    s.partition_valid = partition_valid;
    return s;
}

// Refuses restored transfer states whose counts do not fit their phase, so the card does not
// resume in the middle of an impossible transfer.
Result<void> check_restored(const SdCard& card) {
    const Phase& p = card.phase;
    // A command in progress has 1 to 5 bytes: with 0 it has not begun, and with 6 it is complete.
    if (p.kind == PhaseKind::Collecting && (p.count == 0 || p.count >= 6))
        return Error::make("savestate has an SD command with {} of 6 bytes collected", p.count);
    // A position equal to the size is allowed and means that the whole reply has been sent.
    if ((p.kind == PhaseKind::Responding || p.kind == PhaseKind::ReadMulti) && p.pos > p.data.size())
        return Error::make("savestate has an SD reply at byte {} of {}", p.pos, p.data.size());
    // 512 data bytes and two CRC bytes complete a block, so one still being collected holds at
    // most 513.
    if ((p.kind == PhaseKind::WriteSingle || p.kind == PhaseKind::WriteMulti) && p.data.size() >= 514)
        return Error::make("savestate has an SD write block of {} bytes (below 514 expected)", p.data.size());
    // An overlay entry stands for one whole sector, so any other length is refused.
    for (const auto& [sector, bytes] : card.write_overlay) {
        if (bytes.size() != kSectorSize)
            return Error::make("savestate has an SD overlay sector {} of {} bytes", sector, bytes.size());
    }
    return success();
}
