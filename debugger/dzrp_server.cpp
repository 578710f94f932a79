#include "debugger/dzrp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/little_endian.h"
#include "common/log.h"
#include "common/utf8.h"
#include "debugger/tcp_socket.h"

namespace {

// How often a connection waiting for the client looks for notices.
constexpr auto kNoticePoll = std::chrono::milliseconds(2);
constexpr auto kIdleNoticeDrain = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 65536;

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("debugger::dzrp");
    return *l;
}

bool write_all(int fd, std::span<const uint8_t> bytes) { return send_all(fd, bytes.data(), bytes.size()); }

// Exactly `count` more bytes onto `out`; false at the end of the stream or an error. The buffer grows with what
// arrives, so a length that lies costs nothing.
bool read_exact(int fd, std::vector<uint8_t>& out, size_t count) {
    while (count > 0) {
        const size_t at = out.size();
        out.resize(at + std::min(count, kReadChunk));
        const ssize_t n = ::recv(fd, out.data() + at, out.size() - at, 0);
        if (n < 0 && errno == EINTR) {
            out.resize(at);
            continue;
        }
        if (n <= 0) return false;
        out.resize(at + static_cast<size_t>(n));
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The frames of one connection, between its reader thread and the server: at most kDzrpFrameQueue wait.
class FrameQueue {
public:
    // False once the queue is closed.
    bool push(std::vector<uint8_t> frame) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return closed_ || frames_.size() < kDzrpFrameQueue; });
        if (closed_) return false;
        frames_.push_back(std::move(frame));
        ready_.notify_one();
        return true;
    }
    // A frame, or none after the timeout; `ended` once the reader is done and nothing is left.
    std::optional<std::vector<uint8_t>> pop_for(std::chrono::milliseconds timeout, bool& ended) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; });
        if (frames_.empty()) {
            ended = closed_;
            return std::nullopt;
        }
        std::vector<uint8_t> frame = std::move(frames_.front());
        frames_.pop_front();
        space_.notify_one();
        return frame;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        space_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::vector<uint8_t>> frames_;
    bool closed_ = false;
};

void dzrp_read_frames(int fd, FrameQueue& frames) {
    for (;;) {
        std::vector<uint8_t> length;
        if (!read_exact(fd, length, 4)) break;
        const uint32_t n = le32(length.data());
        if (n > kDzrpMaxPayload) {
            log().warn("dzrp: payload length {} exceeds cap — closing", n);
            break;
        }
        std::vector<uint8_t> frame;
        if (!read_exact(fd, frame, size_t{n} + 2)) break;
        if (!frames.push(std::move(frame))) break;
    }
    frames.close();
}

DzrpRequest request(DzrpRequestKind kind) {
    DzrpRequest r;
    r.kind = kind;
    return r;
}

std::string bp_text(const std::optional<uint16_t>& bp) { return bp ? fmt::format("${:04X}", *bp) : "-"; }

}  // namespace

std::string dzrp_read_cstring(std::span<const uint8_t> bytes) {
    bytes = bytes.first(static_cast<size_t>(std::find(bytes.begin(), bytes.end(), 0) - bytes.begin()));
    std::string out;
    while (!bytes.empty()) {
        const std::optional<Utf8Fault> fault = find_utf8_fault(bytes);
        const size_t good = fault ? fault->valid_up_to : bytes.size();
        out.append(reinterpret_cast<const char*>(bytes.data()), good);
        if (!fault) break;
        out += "\xEF\xBF\xBD";
        bytes = bytes.subspan(good + (fault->error_len ? *fault->error_len : bytes.size() - good));
    }
    return out;
}

std::optional<DzrpInit> dzrp_parse_init(std::span<const uint8_t> payload) {
    if (payload.size() < 3) return std::nullopt;
    return DzrpInit{payload[0], payload[1], payload[2], dzrp_read_cstring(payload.subspan(3))};
}

std::vector<uint8_t> dzrp_exec_asm_reply(uint8_t error, uint16_t af, uint16_t bc, uint16_t de, uint16_t hl) {
    std::vector<uint8_t> out(9);
    out[0] = error;
    put_le16(&out[1], af);
    put_le16(&out[3], bc);
    put_le16(&out[5], de);
    put_le16(&out[7], hl);
    return out;
}

DzrpDispatch dzrp_decode_command(uint8_t command, std::span<const uint8_t> p) {
    using K = DzrpRequestKind;
    DzrpDispatch out;
    const auto send = [&](DzrpRequest r) { out.request = std::move(r); };
    // A short payload sends nothing and answers `answer`.
    const auto short_of = [&](size_t minimum, std::vector<uint8_t> answer = {}) {
        if (p.size() >= minimum) return false;
        out.response = std::move(answer);
        return true;
    };
    switch (command) {
        case kCmdInit:
            if (const auto init = dzrp_parse_init(p)) {
                log().info("dzrp: client '{}' speaks DZRP {}.{}.{}", init->client, init->major, init->minor,
                           init->patch);
            } else {
                log().warn("dzrp: CMD_INIT payload too short for a version triple");
            }
            send(request(K::Init));
            break;
        case kCmdClose: send(request(K::Close)); break;
        case kCmdGetRegisters: send(request(K::GetRegisters)); break;
        case kCmdSetRegister: {
            if (short_of(3)) break;
            DzrpRequest r = request(K::SetRegister);
            r.number = p[0];
            r.address = le16(p, 1);
            send(std::move(r));
            break;
        }
        case kCmdWriteBank: {
            if (short_of(1, {1, 0})) break;
            DzrpRequest r = request(K::WriteBank);
            r.number = p[0];
            r.data.assign(p.begin() + 1, p.end());
            send(std::move(r));
            break;
        }
        case kCmdContinue: {
            DzrpRequest r = request(K::Continue);
            if (p.size() >= 11) {
                if (p[0]) r.bp1 = le16(p, 1);
                if (p[3]) r.bp2 = le16(p, 4);
                r.number = p[6];
                r.range_start = le16(p, 7);
                r.range_end = le16(p, 9);
            }
            log().debug("dzrp: CONTINUE bp1={} bp2={} mode={} range={:04X}..{:04X} (payload {} bytes)", bp_text(r.bp1),
                        bp_text(r.bp2), r.number, r.range_start, r.range_end, p.size());
            send(std::move(r));
            break;
        }
        case kCmdPause: send(request(K::Pause)); break;
        case kCmdReadMem: {
            if (short_of(5)) break;
            DzrpRequest r = request(K::ReadMem);
            r.address = le16(p, 1);
            r.size = le16(p, 3);
            send(std::move(r));
            break;
        }
        case kCmdWriteMem: {
            if (short_of(3)) break;
            DzrpRequest r = request(K::WriteMem);
            r.address = le16(p, 1);
            r.data.assign(p.begin() + 3, p.end());
            send(std::move(r));
            break;
        }
        case kCmdSetSlot: {
            if (short_of(2, {1})) break;
            DzrpRequest r = request(K::SetSlot);
            r.number = p[0];
            r.count = p[1];
            send(std::move(r));
            break;
        }
        case kCmdGetTbblueReg: {
            if (short_of(1, {0})) break;
            DzrpRequest r = request(K::GetTbblueReg);
            r.number = p[0];
            send(std::move(r));
            break;
        }
        case kCmdSetBorder: {
            if (short_of(1)) break;
            DzrpRequest r = request(K::SetBorder);
            r.number = p[0];
            send(std::move(r));
            break;
        }
        case kCmdLoopback: out.response.assign(p.begin(), p.end()); break;
        case kCmdGetSpritesPalette: send(request(K::GetSpritesPalette)); break;
        case kCmdGetSpritesClipWindowAndControl: send(request(K::GetSpritesClipWindowAndControl)); break;
        case kCmdGetSprites:
        case kCmdGetSpritePatterns: {
            if (short_of(2)) break;
            DzrpRequest r = request(command == kCmdGetSprites ? K::GetSprites : K::GetSpritePatterns);
            r.number = p[0];
            r.count = p[1];
            send(std::move(r));
            break;
        }
        case kCmdReadPort: {
            if (short_of(2, {0xFF})) break;
            DzrpRequest r = request(K::ReadPort);
            r.address = le16(p, 0);
            send(std::move(r));
            break;
        }
        case kCmdWritePort: {
            if (short_of(3)) break;
            DzrpRequest r = request(K::WritePort);
            r.address = le16(p, 0);
            r.number = p[2];
            send(std::move(r));
            break;
        }
        case kCmdExecAsm: {
            DzrpRequest r = request(K::ExecAsm);
            r.data.assign(p.begin(), p.end());
            send(std::move(r));
            break;
        }
        case kCmdInterruptOnOff: {
            if (short_of(1)) break;
            DzrpRequest r = request(K::InterruptOnOff);
            r.enable = p[0] != 0;
            send(std::move(r));
            break;
        }
        case kCmdAddBreakpoint: {
            if (short_of(2, {0, 0})) break;
            DzrpRequest r = request(K::AddBreakpoint);
            r.address = le16(p, 0);
            if (p.size() >= 3 && p[2] != 0) r.page = static_cast<uint8_t>(p[2] - 1);
            if (p.size() >= 4) r.condition = dzrp_read_cstring(p.subspan(3));
            send(std::move(r));
            break;
        }
        case kCmdRemoveBreakpoint: {
            if (short_of(2)) break;
            DzrpRequest r = request(K::RemoveBreakpoint);
            r.address = le16(p, 0);
            send(std::move(r));
            break;
        }
        case kCmdAddWatchpoint:
        case kCmdRemoveWatchpoint:
            log().warn("dzrp: watchpoints are not supported on this remote type — refusing");
            out.response = {1};
            break;
        default: log().warn("dzrp: command {} not implemented — empty reply", command); break;
    }
    return out;
}

std::vector<uint8_t> dzrp_response_payload(DzrpRequestKind kind, const std::optional<DzrpReply>& reply) {
    using K = DzrpRequestKind;
    static const std::string_view kBankRejected = "bank write rejected";
    switch (kind) {
        case K::Init:
        case K::GetRegisters:
        case K::ReadMem:
        case K::GetSprites:
        case K::GetSpritePatterns: return reply ? reply->bytes : std::vector<uint8_t>{};
        case K::GetSpritesPalette: return reply ? reply->bytes : std::vector<uint8_t>(512, 0);
        case K::GetSpritesClipWindowAndControl: {
            std::vector<uint8_t> out(5);
            for (size_t i = 0; i < out.size(); ++i) out[i] = reply ? static_cast<uint8_t>(reply->value >> 8 * i) : 0;
            return out;
        }
        case K::GetTbblueReg: return {reply ? static_cast<uint8_t>(reply->value) : uint8_t{0}};
        case K::ReadPort: return {reply ? static_cast<uint8_t>(reply->value) : uint8_t{0xFF}};
        case K::SetSlot: return {reply && reply->value ? uint8_t{0} : uint8_t{1}};
        case K::WriteBank: {
            if (reply && reply->value) return {0, 0};
            std::vector<uint8_t> out{1};
            out.insert(out.end(), kBankRejected.begin(), kBankRejected.end());
            out.push_back(0);
            return out;
        }
        case K::AddBreakpoint: {
            const auto id = static_cast<uint16_t>(reply ? reply->value : 0);
            return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
        }
        case K::ExecAsm: return reply ? reply->bytes : dzrp_exec_asm_reply(2, 0, 0, 0, 0);
        default: return {};
    }
}

std::vector<uint8_t> dzrp_response_frame(uint8_t sequence, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(5 + payload.size());
    put_le32(out.data(), static_cast<uint32_t>(payload.size() + 1));
    out[4] = sequence;
    std::copy(payload.begin(), payload.end(), out.begin() + 5);
    return out;
}

std::vector<uint8_t> dzrp_notice_frame(const DzrpPauseNotice& notice) {
    std::vector<uint8_t> payload{kNtfPause, notice.reason, static_cast<uint8_t>(notice.pc),
                                 static_cast<uint8_t>(notice.pc >> 8), notice.bank};
    payload.insert(payload.end(), notice.text.begin(), notice.text.end());
    payload.push_back(0);
    return dzrp_response_frame(0, payload);
}

Result<std::unique_ptr<DzrpServer>> DzrpServer::start(const std::string& address, uint16_t port,
                                                      Sender<DzrpRequest> requests, Receiver<DzrpPauseNotice> notices) {
    auto listener = listen_tcp(address, port);
    if (!listener) return listener.error();
    return std::unique_ptr<DzrpServer>(new DzrpServer(*listener, std::move(requests), std::move(notices)));
}

DzrpServer::DzrpServer(TcpListener listener, Sender<DzrpRequest> requests, Receiver<DzrpPauseNotice> notices)
    : requests_(std::move(requests)),
      notices_(std::move(notices)),
      loop_(listener, log(),
            {"dzrp", " (stepping will be slow)", kIdleNoticeDrain,
             // With no client the stops still come; nobody will read them, so they must not pile up.
             [this] {
                 while (notices_.try_recv()) {}
             },
             [this](int client) { serve(client); }}) {}

void DzrpServer::serve(int client) {
    FrameQueue frames;
    std::thread reader([&] { dzrp_read_frames(client, frames); });
    const auto finish = [&] {
        frames.close();
        ::shutdown(client, SHUT_RDWR);
        reader.join();
    };
    while (!loop_.stopping()) {
        // Notices first: they are short, and a stop the client has not seen makes its next command stale.
        while (const std::optional<DzrpPauseNotice> notice = notices_.try_recv()) {
            if (!write_all(client, dzrp_notice_frame(*notice))) return finish();
        }
        bool ended = false;
        std::optional<std::vector<uint8_t>> frame = frames.pop_for(kNoticePoll, ended);
        if (ended) return finish();
        if (!frame) continue;
        const uint8_t sequence = (*frame)[0];
        const uint8_t command = (*frame)[1];
        DzrpDispatch dispatch = dzrp_decode_command(command, std::span<const uint8_t>(*frame).subspan(2));
        std::vector<uint8_t> payload = std::move(dispatch.response);
        bool close = command == kCmdClose;
        if (dispatch.request) {
            DzrpRequest& r = *dispatch.request;
            const DzrpRequestKind kind = r.kind;
            std::optional<DzrpReply> reply;
            if (kind == DzrpRequestKind::Close) {
                requests_.send(std::move(r));
            } else {
                auto [reply_tx, reply_rx] = make_oneshot<DzrpReply>();
                r.reply.emplace(std::move(reply_tx));
                if (requests_.send(std::move(r))) reply = reply_rx.recv();
                // Without the emulation side's answer the client cannot know the machine's state.
                close |= kind == DzrpRequestKind::Init && !reply;
            }
            payload = dzrp_response_payload(kind, reply);
        }
        if (!write_all(client, dzrp_response_frame(sequence, payload)) || close) return finish();
    }
    finish();
}
