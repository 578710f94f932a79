#include "debugger/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Result<TcpListener> listen_tcp(const std::string& address, uint16_t port) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (auto& a4 = reinterpret_cast<sockaddr_in&>(addr); inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        length = sizeof a4;
    } else if (auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
               inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        length = sizeof a6;
    } else {
        return Error::make("not an IP address: {}", address);
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(system_error(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 8) != 0) {
        const int e = errno;
        ::close(fd);
        return Error(system_error(e));
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    const uint16_t actual = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return TcpListener{fd, actual};
}

bool send_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string peer_name(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(a.sin_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
}

std::string system_error(int e) { return std::strerror(e); }

TcpAcceptLoop::TcpAcceptLoop(TcpListener listener, spdlog::logger& log, Setup setup)
    : listener_(listener.fd), port_(listener.port), log_(log), setup_(std::move(setup)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        fatal("{}: cannot make a wake-up pipe: {}", setup_.name, system_error(errno));
    thread_ = std::thread([this] { run(); });
}

TcpAcceptLoop::~TcpAcceptLoop() {
    stopping_ = true;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpAcceptLoop::run() {
    const std::string& name = setup_.name;
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(setup_.idle_wait.count())) < 0) continue;
        if (stopping_) return;
        if (!(fds[0].revents & POLLIN)) {
            if (setup_.idle) setup_.idle();
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int client = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client < 0) {
            log_.warn("{}: accept error: {}", name, system_error(errno));
            continue;
        }
        const int on = 1;
        if (::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            log_.warn("{}: could not disable Nagle{}: {}", name, setup_.nagle_note, system_error(errno));
        }
        log_.info("{}: client connected from {}", name, peer_name(peer));
        setup_.serve(client);
        ::close(client);
        log_.info("{}: client disconnected", name);
    }
}
