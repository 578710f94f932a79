// Opening images as cards: compression told by magic bytes, bounded unpacking, the size and partition
// reports, the lock and the host-mount check that turn a card copy-on-write, and the status.
#include <sys/file.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <gtest/gtest.h>

#include "sdcard/spi_controller.h"
#include "sdcard/tests/sd_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sd_test::TempDir;

// Builds a repeatable pattern. The bytes repeat after 256, so the sectors of one image are alike,
// and it is the seed that tells two images apart: with seeds 1 and 2 they differ at every index.
Bytes image_bytes(size_t sectors, uint8_t seed) {
    Bytes b(sectors * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// Reads whichever sector is asked for, the first by default. A failed read marks the test as
// failed but still returns a 512-byte buffer, so callers can compare without a check of their own.
Bytes first_sector(SdCard& card, uint32_t sector = 0) {
    std::array<uint8_t, 512> buf{};
    EXPECT_TRUE(card.store->read_sector(sector, buf));
    return Bytes(buf.begin(), buf.end());
}

void write_zip(const std::filesystem::path& p, const std::vector<std::pair<std::string, Bytes>>& entries) {
    int err = 0;
    // ZIP_TRUNCATE drops the contents of an existing archive, which lets a loop write the same
    // path again without keeping the entries of the round before.
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, bytes] : entries) {
        // The last argument 0 leaves the buffer with the caller: libzip will not free it.
        zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
    }
    ASSERT_EQ(zip_close(z), 0);  // the buffers are read here, while `entries` still lives
}

TEST(ImageKind, ByMagicBytes) {
    struct Case {
        Bytes magic;
        ImageKind kind;
    };
    // Zstd and zip need their full four bytes, and with three the file counts as raw. Gzip is told
    // by two, whatever follows. An empty file is raw too.
    for (const Case& c : {Case{{0x28, 0xB5, 0x2F, 0xFD}, ImageKind::Zstd}, Case{{0x28, 0xB5, 0x2F}, ImageKind::Raw},
                          Case{{0x1F, 0x8B, 0x08}, ImageKind::Gzip}, Case{{0x1F, 0x8B}, ImageKind::Gzip},
                          Case{{0x50, 0x4B, 0x03, 0x04}, ImageKind::Zip}, Case{{0x50, 0x4B, 0x03}, ImageKind::Raw},
                          Case{{}, ImageKind::Raw}, Case{{0xEB, 0x58, 0x90, 0x00}, ImageKind::Raw}})
        EXPECT_EQ(image_kind(c.magic), c.kind) << c.magic.size() << " bytes";
}

TEST(SdCardOpen, ShortFilesByTheirMagic) {
    TempDir dir;
    // The name says .img, but the two magic bytes decide, so the file goes to the gzip decoder and
    // fails there. The three-byte raw file below is one byte short of the zstd magic and opens as
    // it is.
    sd_test::write_file(dir / "gz.img", {0x1F, 0x8B, 0x08});
    auto gz = SdCard::open(dir / "gz.img", false);
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().chain().front(), "gzip decode");
    sd_test::write_file(dir / "raw.img", {0x28, 0xB5, 0x2F});
    auto raw = SdCard::open(dir / "raw.img", false);
    ASSERT_TRUE(raw) << raw.error().message();
    // Three bytes hold no whole sector, so the card has none; that is not an error.
    EXPECT_EQ(raw->store->sector_count(), 0u);
    EXPECT_FALSE(raw->read_only);
    auto missing = SdCard::open(dir / "none.img", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().front(), "opening " + (dir / "none.img").string());
    // A FIFO (or a folder) would block the open or read nothing; it is refused at once.
    ASSERT_EQ(::mkfifo((dir / "pipe.img").c_str(), 0600), 0);
    for (const char* name : {"pipe.img", "."}) {
        auto special = SdCard::open(dir / name, false);
        ASSERT_FALSE(special) << name;
        EXPECT_NE(special.error().message().find("not a regular file"), std::string::npos) << name;
    }
}

TEST(SdCardOpen, CompressedImagesUnpackReadOnly) {
    TempDir dir;
    const Bytes image = image_bytes(6, 3);
    // zstd
    Bytes z(ZSTD_compressBound(image.size()));
    // The buffer first has the worst-case size and is then cut to what ZSTD_compress wrote;
    // z.size() in the call is still the old size, since the arguments are evaluated before the
    // resize.
    z.resize(ZSTD_compress(z.data(), z.size(), image.data(), image.size(), 3));
    sd_test::write_file(dir / "a.img.zst", z);
    // gzip
    {
        gzFile g = gzopen((dir / "a.img.gz").c_str(), "wb");
        ASSERT_NE(g, nullptr);
        gzwrite(g, image.data(), static_cast<unsigned>(image.size()));
        gzclose(g);
    }
    // Two gzip members one after the other make one image.
    const std::vector<std::pair<std::string, size_t>> members{{"m1.gz", 0}, {"m2.gz", 2 * 512}};
    for (const auto& [name, from] : members) {
        gzFile g = gzopen((dir / name).c_str(), "wb");
        ASSERT_NE(g, nullptr);
        // The first member takes two sectors (1024 bytes) and the second the other four (2048
        // bytes), so a decoder that stopped after one member would report 2 sectors instead of 6.
        const size_t n = from == 0 ? 2 * 512 : image.size() - from;
        gzwrite(g, image.data() + from, static_cast<unsigned>(n));
        gzclose(g);
    }
    Bytes both = sd_test::read_file(dir / "m1.gz");
    const Bytes second = sd_test::read_file(dir / "m2.gz");
    both.insert(both.end(), second.begin(), second.end());
    sd_test::write_file(dir / "two.img.gz", both);
    for (const char* name : {"a.img.zst", "a.img.gz", "two.img.gz"}) {
        auto card = SdCard::open(dir / name, false);
        ASSERT_TRUE(card) << name << ": " << card.error().message();
        // The card was opened with false, so it is the compression alone that makes it read-only.
        EXPECT_TRUE(card->read_only);
        EXPECT_EQ(card->store->sector_count(), 6u);
        EXPECT_EQ(first_sector(*card, 5), Bytes(image.end() - 512, image.end())) << name;
        const Bytes data(512, 9);
        // Such a store refuses the write outright, unlike a copy-on-write card, which accepts it
        // and keeps it away from the file.
        EXPECT_FALSE(card->store->write_sector(0, std::span<const uint8_t, 512>(data.data(), 512)));
    }
    // A zstd stream cut inside its frame.
    sd_test::write_file(dir / "cut.zst", Bytes(z.begin(), z.begin() + static_cast<long>(z.size() / 2)));
    // Running out of input inside a frame must count as a decode error and not as a shorter image.
    auto cut = SdCard::open(dir / "cut.zst", false);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().chain().front(), "zstd decode");
}

// One gzip member of exactly `total` bytes: a file name in its header pads it to the length asked for.
Bytes gzip_member(const Bytes& data, size_t total) {
    z_stream zs{};
    // The negative window size asks zlib for a bare deflate stream without header or trailer, so
    // that both can be laid out by hand below. Z_FINISH in a single call needs an output buffer of
    // at least deflateBound bytes.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes deflated(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = deflated.data();
    zs.avail_out = static_cast<uInt>(deflated.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    deflated.resize(zs.total_out);
    deflateEnd(&zs);
    // The parts of fixed length are the 10-byte header, the zero that ends the name, the deflated
    // data and the 8-byte trailer. The name fills the rest, so total must be larger than their
    // sum, or the subtraction further down would wrap round.
    const size_t fixed = 10 + 1 + deflated.size() + 8;
    EXPECT_GT(total, fixed);
    Bytes m{0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0x00, 0x03};  // deflate, FNAME, no time, Unix
    m.insert(m.end(), total - fixed, 'n');
    m.push_back(0);
    m.insert(m.end(), deflated.begin(), deflated.end());
    const uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
    // The trailer is the CRC-32 of the unpacked data and then its length, both four bytes, low
    // byte first.
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    EXPECT_EQ(m.size(), total);
    return m;
}

// The file is read in 32 KiB pieces; a member may end, and the next begin, anywhere among them.
TEST(SdCardOpen, EveryGzipMemberIsUnpackedWhereverThePiecesOfTheFileEnd) {
    TempDir dir;
    const Bytes image = image_bytes(8, 7);
    // The three members carry 2, 4 and 2 sectors, so a lost member shows in the size of the
    // result.
    const Bytes head(image.begin(), image.begin() + 1024), middle(image.begin() + 1024, image.begin() + 3072),
        tail(image.begin() + 3072, image.end());
    // The first member's length decides where the second begins against the 32768-byte piece. At
    // 32766 both magic bytes still fit in the first piece, at 32767 they are split between two
    // pieces, at 32768 the member ends exactly with the piece, and at 32769 its last byte opens
    // the next one. 65534 and 65535 do the same around the second boundary.
    for (const size_t first : {32700u, 32765u, 32766u, 32767u, 32768u, 32769u, 65534u, 65535u}) {
        // These lengths move the start of the third member as well: 32768 + 32768 puts it right on
        // the boundary at 65536, and 32767 + 32768 one byte before it.
        for (const size_t second : {2000u, 32767u, 32768u}) {
            Bytes file = gzip_member(head, first);
            const Bytes m2 = gzip_member(middle, second), m3 = gzip_member(tail, 2000);
            file.insert(file.end(), m2.begin(), m2.end());
            file.insert(file.end(), m3.begin(), m3.end());
            sd_test::write_file(dir / "parts.img.gz", file);
            auto decoded = decompress_image(dir / "parts.img.gz", ImageKind::Gzip);
            ASSERT_TRUE(decoded) << first << "+" << second << ": " << decoded.error().message();
            EXPECT_EQ(decoded->bytes.size(), image.size()) << first << "+" << second;
            EXPECT_EQ(decoded->bytes, image) << first << "+" << second;
        }
    }
}

TEST(SdCardOpen, GzipImageCutShortOrDamagedIsAnError) {
    TempDir dir;
    const Bytes image = image_bytes(4, 2);
    // With a length of 32767, whatever follows this member has its first byte at the very end of
    // the first 32 KiB piece.
    const Bytes one = gzip_member(Bytes(image.begin(), image.begin() + 1024), 32767);
    const Bytes two = gzip_member(Bytes(image.begin() + 1024, image.end()), 4000);
    const auto joined = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes bad_crc = two;
    // The trailer is the last 8 bytes with the CRC first, so this flips one bit of the CRC and
    // leaves the data and the length as they were.
    bad_crc[bad_crc.size() - 8] ^= 0x01;
    struct Case {
        const char* what;
        Bytes file;
    };
    // The lone 0x1F brings the file to exactly 32768 bytes, so it ends with the piece, and the end
    // of the file must not hide the unfinished member. Cutting 20 bytes takes the 8-byte trailer
    // and 12 bytes of deflated data; cutting 2 leaves half of the length field. In the first five
    // cases a complete member comes first, and its data alone must not be accepted as the image.
    const Case cases[] = {
        {"a second member's first byte at the end of the file", joined({one, {0x1F}})},
        {"a second member's header cut short", joined({one, {0x1F, 0x8B, 0x08}})},
        {"a second member cut inside its data", joined({one, Bytes(two.begin(), two.end() - 20)})},
        {"a second member without its length", joined({one, Bytes(two.begin(), two.end() - 2)})},
        {"a second member with a wrong check value", joined({one, bad_crc})},
        {"the only member cut short", Bytes(one.begin(), one.end() - 1)},
    };
    for (const Case& c : cases) {
        sd_test::write_file(dir / "bad.img.gz", c.file);
        auto card = SdCard::open(dir / "bad.img.gz", false);
        ASSERT_FALSE(card) << c.what;
        EXPECT_EQ(card.error().chain().front(), "gzip decode") << c.what;
    }
}

TEST(SdCardOpen, ZipYieldsItsLargestEntryTheLaterOnATie) {
    TempDir dir;
    const Bytes text(2000, 'x');
    const Bytes image = image_bytes(16, 1);
    const Bytes other = image_bytes(16, 2);
    struct Case {
        std::vector<std::pair<std::string, Bytes>> entries;
        Bytes expected;
    };
    // The image has 16 * 512 = 8192 bytes against 2000 for the text, so it wins in either order.
    // In the last case both entries have the same size and the second one must be taken; its seed
    // differs, so the first sector tells which one it was.
    const Case cases[] = {{{{"readme.txt", text}, {"card.img", image}}, image},
                          {{{"card.img", image}, {"readme.txt", text}}, image},
                          {{{"one.img", other}, {"two.img", image}}, image}};
    for (const Case& c : cases) {
        write_zip(dir / "card.zip", c.entries);
        auto card = SdCard::open(dir / "card.zip", false);
        ASSERT_TRUE(card) << card.error().message();
        EXPECT_EQ(card->store->sector_count(), 16u);
        EXPECT_EQ(first_sector(*card, 0), Bytes(c.expected.begin(), c.expected.begin() + 512))
            << c.entries.front().first;
    }
    // A zip magic with no archive behind it.
    sd_test::write_file(dir / "broken.zip", {0x50, 0x4B, 0x03, 0x04, 0, 0, 0});
    // The four magic bytes are enough to choose the zip path, so the failure comes from opening
    // the archive and has a different context from a failure while unpacking an entry.
    auto broken = SdCard::open(dir / "broken.zip", false);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().chain().front(), "reading zip");
}

TEST(SdCardOpen, DecompressionIsBoundedByMemory) {
    // With no cap passed in, the limit has to be usable on the host the test runs on, so only its
    // range is checked: above zero and at most 8 GiB.
    EXPECT_GT(decompress_limit(), 0u);
    EXPECT_LE(decompress_limit(), uint64_t{8} << 30);
    TempDir dir;
    const Bytes image = image_bytes(8, 4);
    Bytes z(ZSTD_compressBound(image.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), image.data(), image.size(), 3));
    sd_test::write_file(dir / "a.zst", z);
    {
        gzFile g = gzopen((dir / "a.gz").c_str(), "wb");
        gzwrite(g, image.data(), static_cast<unsigned>(image.size()));
        gzclose(g);
    }
    write_zip(dir / "a.zip", {{"card.img", image}});
    struct Case {
        const char* name;
        ImageKind kind;
        const char* context;
    };
    // The context names the step that hit the cap. For zip that is the extraction, as the archive
    // itself opens without trouble.
    for (const Case& c : {Case{"a.zst", ImageKind::Zstd, "zstd decode"}, Case{"a.gz", ImageKind::Gzip, "gzip decode"},
                          Case{"a.zip", ImageKind::Zip, "extracting zip entry"}}) {
        // The cap is inclusive: the image has 4096 bytes, so 4095 must fail and 4096 must pass.
        auto capped = decompress_image(dir / c.name, c.kind, image.size() - 1);
        ASSERT_FALSE(capped) << c.name;
        EXPECT_EQ(capped.error().chain().front(), c.context);
        auto fits = decompress_image(dir / c.name, c.kind, image.size());
        ASSERT_TRUE(fits) << c.name << ": " << fits.error().message();
        EXPECT_EQ(fits->bytes, image);
        EXPECT_EQ(fits->sectors, 8u);
    }
}

// The buffer an image unpacks into grows towards the cap but never reserves past it, so a bomb is refused with
// no more than the cap in use.
TEST(SdCardOpen, UnpackedImageNeverReservesMoreThanTheCap) {
    TempDir dir;
    const Bytes image = image_bytes(600, 4);  // 300 KiB: past the 256 KiB a doubling buffer would stop at
    // The cap is 307200 + 1000 = 308200 bytes. A buffer that doubled from 262144 would go to
    // 524288, so its last step has to be held back to the cap.
    const uint64_t cap = image.size() + 1000;
    Bytes z(ZSTD_compressBound(image.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), image.data(), image.size(), 3));
    sd_test::write_file(dir / "a.zst", z);
    {
        gzFile g = gzopen((dir / "a.gz").c_str(), "wb");
        gzwrite(g, image.data(), static_cast<unsigned>(image.size()));
        gzclose(g);
    }
    for (const auto& [name, kind] : {std::pair{"a.zst", ImageKind::Zstd}, std::pair{"a.gz", ImageKind::Gzip}}) {
        auto fits = decompress_image(dir / name, kind, cap);
        ASSERT_TRUE(fits) << name << ": " << fits.error().message();
        EXPECT_EQ(fits->bytes, image) << name;
        // The capacity is checked and not the size, because the size would be right even if the
        // buffer had reserved too much on the way.
        EXPECT_LE(fits->bytes.capacity(), cap) << name;
        EXPECT_FALSE(decompress_image(dir / name, kind, image.size() - 1)) << name;
    }
}

TEST(SdCardOpen, OddSizeAndBlankImage) {
    TempDir dir;
    // The partition checks log on a channel of their own, though their lines carry the same
    // [sdcard] tag, so both channels are captured.
    sd_test::LogCapture log({"sdcard", "sdcard::mbr"});
    sd_test::make_sparse(dir / "odd.img", 1000000);
    auto card = SdCard::open(dir / "odd.img", false);
    ASSERT_TRUE(card) << card.error().message();
    // 1000000 / 512 is 1953 with 64 bytes left over; the partial sector is dropped.
    EXPECT_EQ(card->store->sector_count(), 1953u);
    std::array<uint8_t, 512> buf{};
    EXPECT_TRUE(card->store->read_sector(1952, buf));
    // Sector 1953 is refused even though the file still has 64 bytes there; the last valid number
    // is the count less one.
    EXPECT_FALSE(card->store->read_sector(1953, buf));
    EXPECT_TRUE(log.has("warning|[sdcard] image size 1000000 is not a multiple of 512 bytes"));
    EXPECT_TRUE(log.has("info|[sdcard] opened image: " + (dir / "odd.img").string() + " (1953 sectors, 0.00 GB)"));
    EXPECT_TRUE(log.has("warning|[sdcard] no MBR boot signature (0x55AA) \u2014 image may be unpartitioned or blank"));
    // A blank image still opens, and the missing signature shows in this flag and the log.
    EXPECT_FALSE(card->partition_valid);
}

TEST(SdCardOpen, PartitionTableChecks) {
    TempDir dir;
    struct Case {
        uint8_t type;
        uint32_t first, count;
        bool valid;
        const char* log;
    };
    // The image has 4096 sectors. A partition at 2048 with 2048 sectors ends exactly at its end
    // and is valid; with 4096 sectors it would end at 6144 and is not. The null log means that no
    // message is looked for.
    const Case cases[] = {
        {0x0C, 2048, 2048, true, nullptr},
        {0x83, 2048, 2048, false, "info|[sdcard] partition 0: type=0x83 @LBA2048"},
        {0x00, 2048, 2048, false, "warning|[sdcard] partition 0 is empty/unused (type=0x00)"},
        {0x0C, 2048, 4096, false, "warning|[sdcard] partition 0 (LBA 2048, 4096 sectors) extends past end of image"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps a message from an earlier one from satisfying this
        // check.
        sd_test::LogCapture log({"sdcard::mbr"});
        sd_test::make_sparse(dir / "p.img", 4096 * 512);
        sd_test::write_at(dir / "p.img", 0, sd_test::mbr(c.type, c.first, c.count));
        Bytes boot(512, 0);
        // The boot sector fields, low byte first: 0x0200 = 512 bytes per sector, 4 sectors per
        // cluster, 1 reserved sector, 2 FATs and 0x0800 = 2048 sectors in total, the same as the
        // partition in the valid case.
        boot[11] = 0x00, boot[12] = 0x02, boot[13] = 4, boot[14] = 1, boot[16] = 2, boot[19] = 0x00, boot[20] = 0x08;
        boot[22] = 4;
        // The sector number is widened before the multiplication so that the byte offset is
        // computed in 64 bits.
        sd_test::write_at(dir / "p.img", uint64_t{c.first} * 512, boot);
        auto card = SdCard::open(dir / "p.img", false);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->partition_valid, c.valid) << "type " << int{c.type};
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.text();
        }
    }
}

TEST(SdCardOpen, Fat32BorderlineNote) {
    TempDir dir;
    sd_test::LogCapture log({"sdcard::mbr"});
    sd_test::make_sparse(dir / "b.img", 2048 * 512 + 65100 * 512);
    sd_test::write_at(dir / "b.img", 0, sd_test::mbr(0x0C, 2048, 65100));
    Bytes boot(512, 0);
    // One sector per cluster makes the data sectors and the clusters the same number. The 16-bit
    // FAT size at byte 22 stays zero, as FAT32 keeps its size at byte 36.
    boot[12] = 0x02, boot[13] = 1, boot[14] = 32, boot[16] = 2;
    // Built up from the result wanted: 65000 clusters, 32 reserved sectors and two FATs of 34
    // sectors make 65100, the length of the partition. Taking the overhead off again gives 65000,
    // below the 65525 at which FAT32 begins.
    const uint32_t total = 65000 + 32 + 2 * 34;
    for (int i = 0; i < 4; ++i) boot[32 + i] = static_cast<uint8_t>(total >> (8 * i));
    boot[36] = 34;
    std::memcpy(&boot[82], "FAT32   ", 8);
    sd_test::write_at(dir / "b.img", 2048 * 512, boot);
    // The borderline count is worth a note in the log and must not stop the card from opening.
    ASSERT_TRUE(SdCard::open(dir / "b.img", false));
    EXPECT_TRUE(log.has("65000 clusters (FAT16 by count)")) << log.text();
    EXPECT_TRUE(log.has("info|[sdcard] note: volume declares FAT32 but has 65000 clusters (< 65525 FAT32 minimum); a "
                        "strict cluster-count check would read it as FAT16. This is the official borderline image "
                        "\u2014 valid."));
}

TEST(SdCardOpen, LockedImageOpensCopyOnWriteAfterTheRetries) {
    TempDir dir;
    sd_test::make_sparse(dir / "l.img", 64 * 512);
    const int holder = ::open((dir / "l.img").c_str(), O_RDONLY);
    // A flock belongs to the open file and not to the process, so this second descriptor blocks
    // the card just as another process would. It also works on a descriptor opened for reading.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    sd_test::LogCapture log({"sdcard"});
    const auto start = std::chrono::steady_clock::now();
    auto card = SdCard::open(dir / "l.img", false);
    // The time is taken right after the open; the holder is closed after that, so the lock stays
    // taken through all the retries.
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(holder);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->read_only);
    // The lower bound shows that the open kept trying for a while before it fell back; the upper
    // one shows that it gives up and does not wait for the lock.
    EXPECT_GE(waited, std::chrono::milliseconds(280));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_TRUE(log.has("warning|[sdcard] " + (dir / "l.img").string() +
                        " is already in use by another process \u2014 opening read-only (copy-on-write; changes are "
                        "not written back)"));
    EXPECT_TRUE(log.has("opened image (read-only)"));
}

TEST(SdCardOpen, SecondWritableCardOnOneImageIsCopyOnWrite) {
    TempDir dir;
    sd_test::make_sparse(dir / "s.img", 64 * 512);
    auto first = SdCard::open(dir / "s.img", false);
    // The first card must still be alive here, as it is the one in the way. The second does not
    // fail but opens copy-on-write.
    auto second = SdCard::open(dir / "s.img", false);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->read_only);
    EXPECT_TRUE(second->read_only);
}

TEST(SdCardOpen, ImageOnAHostLoopDeviceIsCopyOnWrite) {
    TempDir dir;
    sd_test::make_sparse(dir / "next.img", 64 * 512);
    // A small copy of the sysfs block folder: loop0 is backed by some other file, loop3 by the
    // image, and sda has no loop folder and must be passed over.
    const auto block = dir.path() / "sys" / "block";
    std::filesystem::create_directories(block / "loop0" / "loop");
    std::filesystem::create_directories(block / "loop3" / "loop");
    std::filesystem::create_directories(block / "sda");
    sd_test::write_file(block / "loop0" / "loop" / "backing_file", Bytes{'/', 'x', '\n'});
    // The kernel adds " (deleted)" to the backing path once that file has been unlinked. The
    // suffix and the line end have to come off before the paths can match.
    const std::string backing = (dir / "next.img").string() + " (deleted)\n";
    sd_test::write_file(block / "loop3" / "loop" / "backing_file", Bytes(backing.begin(), backing.end()));
    // The file holds the escape \040, which the mount table uses for a space, and the first line
    // ends in CR LF. loop3p1 is a partition of loop3 and counts; loop30 merely begins with the
    // same characters, so its mount point must not turn up in the result.
    const std::string mounts =
        "/dev/sda1 / ext4 rw 0 0\r\n/dev/loop3p1 /media/my\\040card vfat rw 0 0\n/dev/loop30 /elsewhere vfat rw 0 0\n";
    sd_test::write_file(dir / "mounts", Bytes(mounts.begin(), mounts.end()));
    const HostPaths host{block, dir / "mounts"};

    const auto found = host_mount(dir / "next.img", host);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->loop_device, "/dev/loop3");
    EXPECT_EQ(found->mount_points, std::vector<std::string>{"/media/my card"});

    sd_test::LogCapture log({"sdcard"});
    // The card is asked for as writable; the mount found through the host paths is what turns it
    // read-only.
    auto card = SdCard::open(dir / "next.img", false, host);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->read_only);
    EXPECT_TRUE(log.has("warning|[sdcard] " + (dir / "next.img").string() +
                        " is currently mounted by the host (mounted at [\"/media/my card\"]) \u2014 opening read-only "
                        "(copy-on-write) to avoid corrupting the card"))
        << log.text();
    // Without the block folder the answer is that there is no mount, so a host lacking it can
    // still open images.
    EXPECT_FALSE(host_mount(dir / "next.img", HostPaths{dir / "nothing", dir / "mounts"}));
}

TEST(SdCardOpen, CopyOnWriteCardKeepsTheFileAndReportsUnsavedWrites) {
    TempDir dir;
    const Bytes original = image_bytes(8, 5);
    sd_test::write_file(dir / "cow.img", original);
    auto card = SdCard::open(dir / "cow.img", true);
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->status().unsaved_writes);
    const Bytes data(512, 0xEE);
    // The write succeeds although the card is read-only: the sector is kept by the card, and the
    // read below must return it in place of the file's data.
    EXPECT_TRUE(card->write_block(2, std::span<const uint8_t, 512>(data.data(), 512)));
    const Bytes packet = card->read_block(2);
    // The first two bytes are the packet's 0xFF and 0xFE, so the 512 data bytes run from 2 to 513.
    EXPECT_EQ(Bytes(packet.begin() + 2, packet.begin() + 514), data);
    const SdCardStatus s = card->status();
    EXPECT_TRUE(s.unsaved_writes);
    EXPECT_TRUE(s.read_only);
    EXPECT_EQ(s.file_name, "cow.img");
    EXPECT_EQ(s.sectors_written, 1u);
    EXPECT_EQ(s.sectors_read, 1u);
    // The card is destroyed before the file is compared, so anything it might write back on
    // closing would show as a difference.
    card = Error("dropped");
    EXPECT_EQ(sd_test::read_file(dir / "cow.img"), original);
}

TEST(SdCardOpen, WritableCardWritesInPlace) {
    TempDir dir;
    sd_test::write_file(dir / "rw.img", image_bytes(8, 5));
    {
        // The inner scope ends the card's life before the file is read back below.
        auto card = SdCard::open(dir / "rw.img", false);
        ASSERT_TRUE(card);
        const Bytes data(512, 0x42);
        // Block 7 is the last of the eight, so this also covers the upper end of the valid range.
        EXPECT_TRUE(card->write_block(7, std::span<const uint8_t, 512>(data.data(), 512)));
    }
    const Bytes after = sd_test::read_file(dir / "rw.img");
    EXPECT_EQ(Bytes(after.begin() + 7 * 512, after.end()), Bytes(512, 0x42));
}

}  // namespace
