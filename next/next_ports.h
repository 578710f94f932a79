// The Next's port decoder: the read and write rule lists over the devices that answer ports, the Multiface's
// ports and the floating bus. Owns the read-path table and its fast-path switches; the rules' machine-wide work
// (the quiet stretch, NextRegs, the picture's catch-up, the DMA's clock, the wait mode) goes to its hooks.
#pragma once

#include <cstdint>
#include <optional>

#include "machines/fast_paths.h"
#include "next/next_bus.h"
#include "next/next_debug_hooks.h"
#include "next/next_dma.h"
#include "next/next_memory.h"
#include "next/next_quiet.h"
#include "next/next_sd.h"
#include "next/next_sound.h"
#include "next/next_time.h"
#include "next/port_paths.h"
#include "next/sprite_engine.h"

// What the port rules ask of the machine.
class NextPortHooks {
public:
    // Before a read whose answer may depend on the beam, and before every write.
    virtual void leave_quiet() = 0;
    virtual void nextreg_write(uint8_t reg, uint8_t value, NextTime now) = 0;
    virtual uint8_t read_nextreg(uint8_t reg) const = 0;
    // The picture up to a line (border, sprite uploads, ULA+ colours), or up to the pixel a change lands on.
    virtual void catch_up_video(uint16_t line) = 0;
    virtual void catch_up_video_to_change(NextTime now) = 0;
    // The DMA's register ports: the transfer an enable runs goes at the machine's speed.
    virtual void dma_port_write(uint16_t port, uint8_t v, NextTime now) = 0;
    // After every write: a port may have changed what the CPU's cycles wait.
    virtual void update_wait_mode() = 0;

protected:
    ~NextPortHooks() = default;
};

class NextPorts {
public:
    NextPorts(SpectrumNextBus& bus, NextDebugHooks& debug, NextSound& sound, NextMemoryMap& memory_map, NextSdSlots& sd,
              SpriteEngine& sprite_engine, NextDmaBus& dma, const NextQuiet& quiet, NextPortHooks& hooks)
        : bus_(bus),
          debug_(debug),
          sound_(sound),
          memory_map_(memory_map),
          sd_(sd),
          sprite_engine_(sprite_engine),
          dma_(dma),
          quiet_(quiet),
          hooks_(hooks) {}

    // At `now`: the CPU's step's time, or a DMA byte's.
    uint8_t read(uint16_t port, NextTime now);
    void write(uint16_t port, uint8_t v, NextTime now);
    // True when reading the port now changes nothing and answers what it would anywhere in the frame: a quiet
    // stretch and a poll loop's pass go on over it. Inline: the chassis asks on every pass of a poll loop.
    bool read_still(uint16_t port) {
        return still_ports_ && !debug_.wants(kHookPortRead) && still_read(read_path(port), port);
    }
    void set_fast_paths(const FastPaths& paths) {
        still_ports_ = paths.still_ports;
        port_table_ = paths.port_table;
    }

private:
    friend struct NextPortReads;
    uint8_t decode_read(uint16_t port);
    // The read rules that answer a port (in the table or walked), and whether they all answer without effects
    // or time.
    NextPortPath read_path(uint16_t port);
    bool still_read(NextPortPath path, uint16_t port) const;
    void decode_write(uint16_t port, uint8_t v, NextTime now);
    // The Multiface's ports, as reads and as writes see them; its paging read-back.
    std::optional<uint8_t> mf_port_read(uint16_t port);
    void mf_port_write(uint16_t port);
    uint8_t mf_register_value(uint16_t port) const;
    uint8_t floating_bus() const;
    // The time of the CPU's step under way, which the ULA+ data port's effects take even for a DMA byte.
    NextTime step_time(NextTime now) const { return now.at(bus_.frame_ts); }

    SpectrumNextBus& bus_;
    NextDebugHooks& debug_;
    NextSound& sound_;
    NextMemoryMap& memory_map_;
    NextSdSlots& sd_;
    SpriteEngine& sprite_engine_;
    NextDmaBus& dma_;
    const NextQuiet& quiet_;
    NextPortHooks& hooks_;
    NextPortPaths port_paths_;
    bool still_ports_ = true;
    bool port_table_ = true;
};
