// A thread that reads a FIFO to its end, for tests of writers that must write into a FIFO rather than replace
// it. A writer that never comes cannot hang the test: finishing lets the reader go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

class FifoReader {
public:
    explicit FifoReader(std::filesystem::path path) : path_(std::move(path)), thread_([this] { read_all(); }) {}
    ~FifoReader() { (void)finish(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // What the writers wrote until the last one closed; called once the writer under test is done.
    std::string finish() {
        while (!done_) {
            // Opening without blocking succeeds only while the reader waits or reads; closing gives it its end.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (thread_.joinable()) thread_.join();
        return text_;
    }

private:
    void read_all() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    text_.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            ::close(fd);
        }
        done_ = true;
    }

    std::filesystem::path path_;
    std::string text_;
    std::atomic<bool> done_{false};
    std::thread thread_;  // last, so it starts once the members it uses exist
};
