// The DZRP server: the remote protocol of a source-level debugger, framed binary commands over TCP, one client at
// a time. Like the KDP server it never touches the machine: each command goes to the frame loop as a DzrpRequest
// and waits for its reply; the stops come back as DzrpPauseNotices and are written between responses.
// Decoding and encoding are pure functions, apart from the socket code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "debugger/tcp_socket.h"

inline constexpr uint16_t kDzrpPort = 11000;
// A larger length is not a frame of this protocol; 16 MiB itself is read.
inline constexpr uint32_t kDzrpMaxPayload = 0x1000000;
// Frames read ahead of the one being served; the reader then waits, so a pipelining client cannot fill memory.
inline constexpr size_t kDzrpFrameQueue = 4;

enum DzrpCommand : uint8_t {
    kCmdInit = 1,
    kCmdClose = 2,
    kCmdGetRegisters = 3,
    kCmdSetRegister = 4,
    kCmdWriteBank = 5,
    kCmdContinue = 6,
    kCmdPause = 7,
    kCmdReadMem = 8,
    kCmdWriteMem = 9,
    kCmdSetSlot = 10,
    kCmdGetTbblueReg = 11,
    kCmdSetBorder = 12,
    kCmdLoopback = 15,
    kCmdGetSpritesPalette = 16,
    kCmdGetSpritesClipWindowAndControl = 17,
    kCmdGetSprites = 18,
    kCmdGetSpritePatterns = 19,
    kCmdReadPort = 20,
    kCmdWritePort = 21,
    kCmdExecAsm = 22,
    kCmdInterruptOnOff = 23,
    kCmdAddBreakpoint = 40,
    kCmdRemoveBreakpoint = 41,
    kCmdAddWatchpoint = 42,
    kCmdRemoveWatchpoint = 43,
};

inline constexpr uint8_t kNtfPause = 1;

enum class DzrpRequestKind : uint8_t {
    Init,
    Close,
    GetRegisters,
    SetRegister,
    ReadMem,
    WriteMem,
    Continue,
    Pause,
    GetSprites,
    GetSpritePatterns,
    GetSpritesPalette,
    GetSpritesClipWindowAndControl,
    GetTbblueReg,
    SetBorder,
    ReadPort,
    WritePort,
    InterruptOnOff,
    SetSlot,
    WriteBank,
    AddBreakpoint,
    RemoveBreakpoint,
    ExecAsm,
};

// What the emulation side answers: bytes for the byte replies, value for a flag, a byte, an id or the sprite
// clip word; an acknowledgement carries nothing.
struct DzrpReply {
    std::vector<uint8_t> bytes;
    uint64_t value = 0;
};

struct DzrpRequest {
    DzrpRequestKind kind = DzrpRequestKind::Init;
    // The address, port, breakpoint id or register value; ReadMem's size.
    uint16_t address = 0;
    uint16_t size = 0;
    // The register number, first sprite or pattern, NextReg, colour, port value, slot, page or alternate command.
    uint8_t number = 0;
    uint8_t count = 0;    // sprites or patterns; SetSlot's page
    bool enable = false;  // InterruptOnOff
    // Continue: the one-shot breakpoints and the step range (unused).
    std::optional<uint16_t> bp1, bp2;
    uint16_t range_start = 0, range_end = 0;
    std::optional<uint8_t> page;  // AddBreakpoint: the 8 KiB page, sent plus one
    std::string condition;
    std::vector<uint8_t> data;
    std::optional<OneShotSender<DzrpReply>> reply;  // none for Close
};

struct DzrpPauseNotice {
    std::string text;
    uint16_t pc = 0;
    uint8_t reason = 0;  // 0 step or one-shot breakpoint, 1 pause, 2 breakpoint or other stop, 255 no return address
    uint8_t bank = 0;
};

struct DzrpInit {
    uint8_t major = 0, minor = 0, patch = 0;
    std::string client;
};

// The version triple and the client's name; none below 3 bytes.
std::optional<DzrpInit> dzrp_parse_init(std::span<const uint8_t> payload);
// The bytes up to the first zero byte or the end, as UTF-8 with bad sequences replaced.
std::string dzrp_read_cstring(std::span<const uint8_t> bytes);
std::vector<uint8_t> dzrp_exec_asm_reply(uint8_t error, uint16_t af, uint16_t bc, uint16_t de, uint16_t hl);

// One command frame taken apart: the request to send, or the response payload to write at once.
struct DzrpDispatch {
    std::optional<DzrpRequest> request;
    std::vector<uint8_t> response;
};
// Logs what the command table asks to be logged for the command.
DzrpDispatch dzrp_decode_command(uint8_t command, std::span<const uint8_t> payload);
// The response payload for a request's reply; none when the reply never came.
std::vector<uint8_t> dzrp_response_payload(DzrpRequestKind kind, const std::optional<DzrpReply>& reply);
// Length 1 + payload, the sequence number, the payload.
std::vector<uint8_t> dzrp_response_frame(uint8_t sequence, std::span<const uint8_t> payload);
std::vector<uint8_t> dzrp_notice_frame(const DzrpPauseNotice& notice);

class DzrpServer {
public:
    // Binds address:port (port 0 picks a free one) and serves from a thread of its own.
    static Result<std::unique_ptr<DzrpServer>> start(const std::string& address, uint16_t port,
                                                     Sender<DzrpRequest> requests, Receiver<DzrpPauseNotice> notices);
    DzrpServer(const DzrpServer&) = delete;
    DzrpServer& operator=(const DzrpServer&) = delete;
    // Destroying it ends the connection being served and the accept loop.
    uint16_t port() const { return loop_.port(); }

private:
    DzrpServer(TcpListener listener, Sender<DzrpRequest> requests, Receiver<DzrpPauseNotice> notices);
    void serve(int client);

    Sender<DzrpRequest> requests_;
    Receiver<DzrpPauseNotice> notices_;
    TcpAcceptLoop loop_;  // last: its thread uses the members above
};
