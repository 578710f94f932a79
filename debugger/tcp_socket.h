// The socket side the debug servers share: a listening TCP socket on an IPv4 or IPv6 address, its accept loop,
// whole sends, and how a peer and a system error are written in the log.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "common/result.h"

struct TcpListener {
    int fd = -1;
    uint16_t port = 0;  // the one bound, also when 0 asked the system to choose
};

Result<TcpListener> listen_tcp(const std::string& address, uint16_t port);
// All of it, or false once the peer is gone.
bool send_all(int fd, const void* data, size_t size);
std::string peer_name(const sockaddr_storage& addr);
std::string system_error(int e);

// A listener served from a thread of its own, one client at a time: each client accepted (Nagle's algorithm off)
// is served to its end and closed, and `idle` runs whenever `idle_wait` passes without one. The log lines open
// with `name`; `nagle_note` follows "could not disable Nagle". The destructor ends every wait and joins, so the
// owner declares the loop after everything `serve` and `idle` use.
class TcpAcceptLoop {
public:
    struct Setup {
        std::string name;
        std::string nagle_note;
        std::chrono::milliseconds idle_wait{-1};  // negative: no idle calls
        std::function<void()> idle;
        std::function<void(int client)> serve;
    };
    TcpAcceptLoop(TcpListener listener, spdlog::logger& log, Setup setup);
    TcpAcceptLoop(const TcpAcceptLoop&) = delete;
    TcpAcceptLoop& operator=(const TcpAcceptLoop&) = delete;
    ~TcpAcceptLoop();

    uint16_t port() const { return port_; }
    bool stopping() const { return stopping_; }
    // Readable once the loop is stopping: a serve that polls its client polls this too.
    int wake_fd() const { return wake_[0]; }

private:
    void run();

    int listener_;
    uint16_t port_;
    spdlog::logger& log_;
    Setup setup_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
