// The sector stores behind an SD card: a raw image read and written in place, or a decompressed image held in
// memory and never written. A store owns its file or bytes; releasing it syncs and closes a writable image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

constexpr uint32_t kSectorSize = 512;

class BlockStore {
public:
    virtual ~BlockStore() = default;
    virtual bool read_sector(uint32_t sector, std::span<uint8_t, kSectorSize> out) = 0;
    virtual bool write_sector(uint32_t sector, std::span<const uint8_t, kSectorSize> data) = 0;
    virtual void flush() = 0;
    virtual uint64_t sector_count() const = 0;
    virtual bool is_read_only() const = 0;
};

class RawImageStore final : public BlockStore {
public:
    // Takes ownership of fd.
    RawImageStore(int fd, uint64_t sectors, bool read_only) : fd_(fd), sectors_(sectors), read_only_(read_only) {}
    ~RawImageStore() override;
    RawImageStore(const RawImageStore&) = delete;
    RawImageStore& operator=(const RawImageStore&) = delete;

    bool read_sector(uint32_t sector, std::span<uint8_t, kSectorSize> out) override;
    bool write_sector(uint32_t sector, std::span<const uint8_t, kSectorSize> data) override;
    void flush() override;
    uint64_t sector_count() const override { return sectors_; }
    bool is_read_only() const override { return read_only_; }

private:
    int fd_;
    uint64_t sectors_;
    bool read_only_;
};

class MemoryImageStore final : public BlockStore {
public:
    explicit MemoryImageStore(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    bool read_sector(uint32_t sector, std::span<uint8_t, kSectorSize> out) override;
    bool write_sector(uint32_t, std::span<const uint8_t, kSectorSize>) override { return false; }
    void flush() override {}
    uint64_t sector_count() const override { return bytes_.size() / kSectorSize; }
    bool is_read_only() const override { return true; }

private:
    std::vector<uint8_t> bytes_;
};

// Closes the descriptor unless released.
struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

// Opens an image file close-on-exec, retried after EINTR; non-blocking, so a FIFO or a device cannot stall the
// open (SdCard::open takes regular files only). -1 with errno set on failure.
int open_image(const std::filesystem::path& path, int flags);

// Up to n bytes at offset, retrying short transfers and EINTR: the count moved, short at the end of the file or
// on an error (errno then tells which: 0 for the end).
size_t pread_some(int fd, void* buf, size_t n, uint64_t offset);
size_t pwrite_some(int fd, const void* buf, size_t n, uint64_t offset);
// Exactly n bytes at offset; false at end of file or on an error.
bool pread_exact(int fd, void* buf, size_t n, uint64_t offset);
bool pwrite_all(int fd, const void* buf, size_t n, uint64_t offset);
