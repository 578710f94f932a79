// A DZRP client for the debug server's tests: command frames out (length, sequence number, command, payload),
// response frames and pause notifications in, each read with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class DzrpClient {
public:
    using Bytes = std::vector<uint8_t>;

    struct Notice {
        uint8_t reason = 0;
        uint16_t pc = 0;
        uint8_t bank = 0;
        std::string text;
    };

    DzrpClient(const std::string& host, uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    DzrpClient(const DzrpClient&) = delete;
    DzrpClient& operator=(const DzrpClient&) = delete;
    ~DzrpClient() { ::close(fd_); }

    bool connected() const { return connected_; }

    static Bytes frame(uint32_t length, uint8_t sequence, uint8_t command, const Bytes& payload) {
        Bytes out(6 + payload.size());
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> 8 * i);
        out[4] = sequence;
        out[5] = command;
        std::copy(payload.begin(), payload.end(), out.begin() + 6);
        return out;
    }
    bool send_raw(const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends the command and waits for its response; notices that come first are kept for notice().
    std::optional<Bytes> command(uint8_t command, const Bytes& payload = {},
                                 std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        sequence_ = static_cast<uint8_t>(sequence_ % 255 + 1);
        if (!send_raw(frame(static_cast<uint32_t>(payload.size()), sequence_, command, payload))) return std::nullopt;
        return response(deadline);
    }
    // The response to the last command sent, when it comes later than command() waited.
    std::optional<Bytes> response(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            std::optional<Bytes> f = read_frame(until);
            if (!f || f->empty()) return std::nullopt;
            if ((*f)[0] == 0) {
                notices_.push_back(*f);
                continue;
            }
            if ((*f)[0] != sequence_) return std::nullopt;
            return Bytes(f->begin() + 1, f->end());
        }
    }
    // The next pause notification, kept or read.
    std::optional<Notice> notice(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (notices_.empty()) {
            std::optional<Bytes> f = read_frame(until);
            if (!f || f->empty()) return std::nullopt;
            if ((*f)[0] == 0) notices_.push_back(*f);
        }
        const Bytes f = notices_.front();
        notices_.pop_front();
        if (f.size() < 7 || f[1] != 1) return std::nullopt;
        Notice n{f[2], static_cast<uint16_t>(f[3] | f[4] << 8), f[5], {}};
        for (size_t i = 6; i < f.size() && f[i] != 0; ++i) n.text += static_cast<char>(f[i]);
        return n;
    }
    size_t notices_waiting() const { return notices_.size(); }
    // True when the server closes the connection within the deadline.
    bool closed_by_peer(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (read_frame(until)) {}
        return closed_;
    }

    // The next frame whatever it is, without its length: the sequence number and the payload.
    std::optional<Bytes> any_frame(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        return read_frame(std::chrono::steady_clock::now() + deadline);
    }

private:
    std::optional<Bytes> read_frame(std::chrono::steady_clock::time_point until) {
        for (;;) {
            if (buffer_.size() >= 4) {
                const uint32_t n = buffer_[0] | buffer_[1] << 8 | buffer_[2] << 16 | uint32_t{buffer_[3]} << 24;
                if (buffer_.size() >= 4 + size_t{n}) {
                    Bytes f(buffer_.begin() + 4, buffer_.begin() + 4 + n);
                    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
                    return f;
                }
            }
            if (closed_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
            } else {
                buffer_.insert(buffer_.end(), chunk, chunk + n);
            }
        }
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    uint8_t sequence_ = 0;
    Bytes buffer_;
    std::deque<Bytes> notices_;
};
