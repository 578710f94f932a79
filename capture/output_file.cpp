/*
 * Collects small writes in a buffer and passes them to a POSIX descriptor in larger blocks. write
 * fills the buffer and calls flush when it is full; finish flushes the rest and closes, reporting
 * errors that the destructor ignores. An fd_ of -1 marks an object that was moved from or
 * finished, and write and finish then return an error.
 */
#include "capture/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr size_t buffer_size = 8192;

Error os_error() { return Error(std::strerror(errno)); }
}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error();
    return OutputFile(fd);
}

OutputFile::OutputFile(int fd) : fd_(fd) { buffer_.reserve(buffer_size); }

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
}

OutputFile::~OutputFile() {
    if (fd_ < 0) return;
    (void)flush();
    ::close(fd_);
}

Result<void> OutputFile::write(std::span<const uint8_t> bytes) {
    if (fd_ < 0) return Error("file already closed");
    while (!bytes.empty()) {
        // The buffer is never full here, so each pass makes progress. With 8190 bytes waiting, a
        // 5-byte write takes 2, flushes, then stores 3.
        const size_t take = std::min(bytes.size(), buffer_size - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (buffer_.size() == buffer_size) {
            if (auto r = flush(); !r) return r;
        }
    }
    return success();
}

Result<void> OutputFile::flush() {
    size_t done = 0;
    // The kernel may accept only part of the data, so the loop goes on from done.
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error e = os_error();
            buffer_.clear();  // a failed write is not retried
            return e;
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return success();
}

Result<void> OutputFile::finish() {
    if (fd_ < 0) return Error("file already closed");
    auto flushed = flush();
    const int fd = fd_;
    // Cleared before closing so that the destructor cannot close the descriptor again. A flush
    // error takes precedence over one from close.
    fd_ = -1;
    if (::close(fd) != 0 && flushed) return os_error();
    return flushed;
}
