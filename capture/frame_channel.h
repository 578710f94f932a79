// The bounded frame channel between the capture run and the "video-encoder" thread: frames are moved through
// it, at most `frame_channel_depth` wait, and either end closes it by going away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using Frame = std::vector<uint8_t>;  // RGB triples, rows top to bottom, no row padding

inline constexpr size_t frame_channel_depth = 8;

struct FrameChannelState;

class FrameSender {
public:
    explicit FrameSender(std::shared_ptr<FrameChannelState> state) : state_(std::move(state)) {}
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&&) noexcept;
    ~FrameSender();

    // Blocks while the channel is full; false once the receiver has gone.
    bool send(Frame frame);

private:
    std::shared_ptr<FrameChannelState> state_;
};

class FrameReceiver {
public:
    explicit FrameReceiver(std::shared_ptr<FrameChannelState> state) : state_(std::move(state)) {}
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&&) noexcept;
    ~FrameReceiver();

    // Blocks while the channel is empty; none once it is empty and the sender has gone.
    std::optional<Frame> receive();

private:
    std::shared_ptr<FrameChannelState> state_;
};

std::pair<FrameSender, FrameReceiver> make_frame_channel();
