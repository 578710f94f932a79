// The Next's construction, its state payload, and what its parts report to the machine.
#include "next/next_hardware.h"

#include <algorithm>

#include "common/log.h"
#include "machines/state_checks.h"
#include "next/next_state_checks.h"
#include "spectrum/contention.h"

NextHardware::NextHardware(std::span<const uint8_t> boot_rom) {
    const size_t n = std::min(boot_rom.size(), kBootRomSize);
    std::copy_n(boot_rom.begin(), n, bus.bootloader_rom.begin());
    // At the front end's default rate until an output asks for its own, so even a run without sound saves a
    // state that loads.
    sound.make_devices(kNextDefaultSampleRate);
}

void NextHardware::save(StateWriter& w) {
    w.write(bus);
    w.write(frame_state);
}

Result<NextHardware::Payload> NextHardware::decode(StateReader& r) const {
    Payload p;
    r("bus", p.bus);
    r("frame_state", p.frame_state);
    if (!r.ok()) return r.error();
    if (p.bus.memory.ram.size() != kNextMemorySize)
        return StateReader::size_mismatch(kNextMemorySize, p.bus.memory.ram.size());
    // The fixed memories of the devices: every index into them is taken against these sizes.
    const std::pair<size_t, size_t> sizes[] = {
        {p.bus.bootloader_rom.size(), kBootRomSize},
        {p.bus.layer2.palettes.size(), kPaletteEntries},
        {p.bus.copper.ram.size(), 2048},
        {p.bus.sprites.attr.size(), 1024},
        {p.bus.sprites.pattern.size(), 16384},
        {p.bus.divmmc.rom.size(), 0x2000},
        {p.bus.divmmc.ram.size(), 0x20000},
    };
    for (const auto& [found, expected] : sizes) {
        if (found != expected) return StateReader::size_mismatch(expected, found);
    }
    const VideoTiming& t = p.bus.ula.timing;
    if (t.hc_max == 0 || t.hc_max > 1023 || t.vc_max > 1023)
        return Error::make("savestate has an impossible Next beam timing ({} x {})", t.hc_max + 1, t.vc_max + 1);
    if (auto uart = check_restored(p.bus.uart); !uart) return uart.error();
    if (auto indexes = check_restored_indexes(p.bus); !indexes) return indexes.error();
    const DmaStream& st = p.bus.dma_stream;
    if (st.active &&
        (st.block_bytes == 0 || st.block_bytes > 65536 || st.remaining == 0 || st.remaining > st.block_bytes))
        return Error::make("savestate has a DMA transfer with {} of {} bytes left (1 to 65536 expected)", st.remaining,
                           st.block_bytes);
    for (size_t i = 0; i < p.bus.ay.size(); ++i) {
        Ay& ay = p.bus.ay[i];
        if (auto checked = check_restored_ay(ay); !checked) return checked.error().context("AY chip {}", i);
        // As the DAC below: the chip's state from the file, its sample period from the output playing now. The
        // next sample starts afresh, less than one sample early or late.
        const double period = bus.ay[i].threshold;
        if (ay.threshold != period) {
            logger("machines::spectrum_next::machine")
                ->info("savestate AY chip {} at {:.4f} T-states a sample rebuilt at {:.4f}", i, ay.threshold, period);
            ay.threshold = period;
            ay.accumulated = 0.0;
        }
    }
    Dac& dac = p.bus.dac;
    // The DAC's rates are this machine's: a file from another set-up, or a damaged one with a rate of 0, keeps
    // its levels and plays at ours.
    if (dac.clock_rate != bus.dac.clock_rate || dac.sample_rate != bus.dac.sample_rate) {
        logger("machines::spectrum_next::machine")
            ->info("savestate DAC at {} Hz with {} samples per second rebuilt at {} Hz with {}", dac.clock_rate,
                   dac.sample_rate, bus.dac.clock_rate, bus.dac.sample_rate);
        dac = Dac::restore(bus.dac.clock_rate, bus.dac.sample_rate, dac.levels);
    } else {
        dac = Dac::restore(dac.clock_rate, dac.sample_rate, dac.levels);
    }
    for (const auto* card : {&p.bus.spi.sd0, &p.bus.spi.sd1}) {
        if (*card) {
            if (auto checked = check_restored(**card); !checked) return checked.error();
        }
    }
    if (p.frame_state.turbo_acc >= 8)
        return Error::make("savestate has a turbo remainder of {} (below 8 expected)", p.frame_state.turbo_acc);
    return p;
}

void NextHardware::install(Payload&& payload, uint32_t) {
    frame.restored();
    payload.bus.rtc.clock = std::move(bus.rtc.clock);           // the host clock (or a test's) is not part of the state
    SpiController::adopt_live_cards(payload.bus.spi, bus.spi);  // the images stay open; the live cards go
    bus = std::move(payload.bus);
    frame_state = payload.frame_state;
    sound.restored();
    for (Ctc::Channel& ch : bus.ctc.ch) {
        if (ch.tc == 0) ch.tc = 256;  // a time constant of 0 means 256, as a port write makes it
    }
    // A running stream moves on by at least a T-state a byte.
    if (bus.dma_stream.active && bus.dma_stream.period == 0) bus.dma_stream.period = 1;
    dma.log.clear();
    debug.clear_events();
    interrupts.restored();
    sprite_engine.invalidate();
    video.invalidate_cache();
    memory_map.recompute_overlay();
    update_wait_mode();
}

void NextHardware::serve_reset(Cpu& cpu, uint8_t request) {
    if (request & 2) {
        hard_reset(cpu);
    } else {
        soft_reset(cpu);
    }
}

void NextHardware::before_screen_write(NextTime now) { catch_up_video(event_line(now)); }

void NextHardware::before_screen_switch(NextTime now) {
    debug.count_change();
    catch_up_video_to_change(now);
}

void NextHardware::watched_write(uint16_t a, uint8_t v, NextTime now) {
    debug.queue(DebugEventKind::MemWrite, {v, a, memory_map.fetch_pc(), event_line(now)});
}

void NextHardware::paging_changed(uint8_t slot, uint8_t page, uint8_t source, NextTime now) {
    debug.queue(DebugEventKind::Paging, {slot, page, source, memory_map.fetch_pc(), event_line(now)});
}

void NextHardware::divmmc_paging(uint8_t ram_bank, bool active, bool conmem, bool mapram, uint16_t a, NextTime now) {
    debug.queue(DebugEventKind::Divmmc, {ram_bank, active, conmem, mapram, a, event_line(now)});
}

void NextHardware::rst_fetched(uint8_t rst, bool divmmc_mapped, uint16_t a, NextTime now) {
    debug.queue(DebugEventKind::Rst, {rst, divmmc_mapped, a, static_cast<uint16_t>(a + 1u), event_line(now)});
}

void NextHardware::dma_port_write(uint16_t port, uint8_t v, NextTime now) {
    // The DMA's memory writes go through the CPU's write path, whose 28 MHz wait bookkeeping belongs to the
    // instruction that started the transfer; the DMA charges its own time through its stall.
    const uint32_t cpu_waits = waits.sram_wait;
    dma.port_write(port, v, DmaClock{frame.speed_mult, frame.mem_wait}, now);
    waits.sram_wait = cpu_waits;
}
