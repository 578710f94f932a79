#include "debugger/kdp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/utf8.h"
#include "debugger/tcp_socket.h"

namespace {

constexpr size_t kReadChunk = 8192;
// A client that sends more than this without a line end is not typing commands.
constexpr size_t kMaxLine = size_t{1} << 20;
// How often a connection waiting for the client looks for stop events.
constexpr int kStopPollMs = 10;

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("debugger::kdp");
    return *l;
}

bool write_all(int fd, std::string_view text) { return send_all(fd, text.data(), text.size()); }

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lines from the client, read in chunks; a line may be longer than a chunk.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Status { Line, Wait, End, TooLong };

    // A complete line when one is buffered, else reads what the socket has without blocking.
    Status next(std::string& line) {
        for (;;) {
            if (const size_t lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
                line.assign(buffer_, 0, lf);
                buffer_.erase(0, lf + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Status::Line;
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > kMaxLine) return Status::TooLong;
            char chunk[kReadChunk];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::Wait;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Status::End;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    size_t scanned_ = 0;
};

}  // namespace

StopEvent make_stop_event(std::optional<uint16_t> id, uint16_t pc, StopReason reason) {
    return (id ? 1u : 0u) | uint64_t{id.value_or(0)} << 16 | uint64_t{pc} << 32 |
           uint64_t{static_cast<uint8_t>(reason)} << 48;
}

std::string stop_line(StopEvent event) {
    const auto pc = static_cast<uint16_t>(event >> 32);
    const char* reason = static_cast<uint8_t>(event >> 48) == static_cast<uint8_t>(StopReason::Pause) ? "pause" : "bp";
    std::string line = fmt::format("*stopped pc={:04X} reason={}", pc, reason);
    if (event & 1) line += fmt::format(" id={}", static_cast<uint16_t>(event >> 16));
    return line;
}

Result<std::unique_ptr<KdpServer>> KdpServer::start(const std::string& address, uint16_t port,
                                                    Sender<KdpRequest> requests, BroadcastSender<StopEvent> stops) {
    auto listener = listen_tcp(address, port);
    if (!listener) return listener.error();
    return std::unique_ptr<KdpServer>(new KdpServer(*listener, std::move(requests), std::move(stops)));
}

KdpServer::KdpServer(TcpListener listener, Sender<KdpRequest> requests, BroadcastSender<StopEvent> stops)
    : requests_(std::move(requests)),
      stops_(std::move(stops)),
      loop_(listener, log(), {"kdp", "", std::chrono::milliseconds(-1), {}, [this](int client) { serve(client); }}) {}

void KdpServer::serve(int client) {
    BroadcastReceiver<StopEvent> stops = stops_.subscribe();
    if (!write_all(client, kKdpGreeting)) return;
    LineReader reader(client);
    std::string line;
    while (!loop_.stopping()) {
        const LineReader::Status status = reader.next(line);
        if (status == LineReader::Status::End) return;
        if (status == LineReader::Status::TooLong) {
            log().warn("kdp: a line longer than {} bytes, closing the connection", kMaxLine);
            return;
        }
        if (status == LineReader::Status::Wait) {
            while (auto event = stops.try_recv()) {
                if (!write_all(client, stop_line(*event) + "\n\n")) return;
            }
            pollfd fds[2] = {{client, POLLIN, 0}, {loop_.wake_fd(), POLLIN, 0}};
            ::poll(fds, 2, kStopPollMs);
            continue;
        }
        if (!is_valid_utf8(line)) return;
        const std::string_view command = trim(line);
        if (command.empty()) continue;
        auto [reply_tx, reply_rx] = make_oneshot<std::string>();
        if (!requests_.send(KdpRequest{std::string(command), std::move(reply_tx)})) return;
        const std::optional<std::string> reply = reply_rx.recv();
        if (!reply) return;
        if (*reply == kCloseSentinel) {
            write_all(client, "bye\n\n");
            return;
        }
        std::string out = *reply;
        if (out.empty() || out.back() != '\n') out += '\n';
        out += '\n';
        if (!write_all(client, out)) return;
    }
}
