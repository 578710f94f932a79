// A TCP client on the loopback address for the debug servers' tests: messages read with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    ~LoopbackClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    bool send(std::string_view text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Everything up to and including the first `end`; empty when it has not come by the deadline or the peer
    // closed first (what came is kept for the next read).
    std::string read_through(std::string_view end,
                             std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (const size_t at = buffer_.find(end); at != std::string::npos) {
                std::string message = buffer_.substr(0, at + end.size());
                buffer_.erase(0, at + end.size());
                return message;
            }
            if (closed_ || std::chrono::steady_clock::now() >= until) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
            } else {
                buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    // True when the peer closes the connection within the deadline.
    bool closed_by_peer(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        read_through("\x01never", deadline);
        return closed_;
    }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// A port nothing listens on now.
inline uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}
