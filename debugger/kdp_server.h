// The KDP server: console lines over TCP, one client at a time. It never touches the machine: every line goes to
// the frame loop as a KdpRequest and the reply comes back on its one-shot channel; stops arrive as StopEvents.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/result.h"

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
    // Ends the connection being served and the accept loop.
    ~KdpServer();

    uint16_t port() const { return port_; }

private:
    KdpServer(int listener, uint16_t port, Sender<KdpRequest> requests, BroadcastSender<StopEvent> stops);
    void accept_loop();
    void serve(int client);

    int listener_;
    int wake_[2] = {-1, -1};  // a byte here ends every wait
    uint16_t port_;
    Sender<KdpRequest> requests_;
    BroadcastSender<StopEvent> stops_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
