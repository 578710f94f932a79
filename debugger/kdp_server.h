// The KDP server: console lines over TCP, one client at a time. It never touches the machine: every line goes to
// the frame loop as a KdpRequest and the reply comes back on its one-shot channel; stops arrive as StopEvents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/result.h"
#include "debugger/tcp_socket.h"

struct KdpRequest {
    std::string line;  // trimmed, never empty
    OneShotSender<std::string> reply;
};

enum class StopReason : uint8_t { Breakpoint = 0, Pause = 1 };

// bit 0: an id is present; 16-31 the id; 32-47 the PC; 48-55 the reason.
using StopEvent = uint64_t;
StopEvent make_stop_event(std::optional<uint16_t> id, uint16_t pc, StopReason reason);
// "*stopped pc=8000 reason=bp id=3", without the line ends.
std::string stop_line(StopEvent event);

inline constexpr size_t kStopEventSlots = 64;
// The reply that asks the server to close the connection.
inline constexpr std::string_view kCloseSentinel =
    "\x04"
    "close";
inline constexpr const char* kKdpGreeting = "Korvale debug protocol (KDP) -- type 'help'\n\n";

class KdpServer {
public:
    // Binds address:port (port 0 picks a free one) and serves from a thread of its own.
    static Result<std::unique_ptr<KdpServer>> start(const std::string& address, uint16_t port,
                                                    Sender<KdpRequest> requests, BroadcastSender<StopEvent> stops);
    KdpServer(const KdpServer&) = delete;
    KdpServer& operator=(const KdpServer&) = delete;
    // Destroying it ends the connection being served and the accept loop.
    uint16_t port() const { return loop_.port(); }

private:
    KdpServer(TcpListener listener, Sender<KdpRequest> requests, BroadcastSender<StopEvent> stops);
    void serve(int client);

    Sender<KdpRequest> requests_;
    BroadcastSender<StopEvent> stops_;
    TcpAcceptLoop loop_;  // last: its thread uses the members above
};
