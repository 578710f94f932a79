#include "next/next_dma_paths.h"

#include "next/next_hardware.h"

namespace {

uint8_t dma_read(void* hw, uint16_t a, bool io, NextTime when) {
    NextHardware& h = *static_cast<NextHardware*>(hw);
    return io ? h.port_read(a, when) : h.read_mem(a);
}

void dma_write(void* hw, uint16_t a, bool io, uint8_t v, NextTime when) {
    NextHardware& h = *static_cast<NextHardware*>(hw);
    if (io) {
        h.port_write(a, v, when);
    } else {
        h.memory_map.write_mem(a, v, when);
    }
}

uint16_t dma_fetch_pc(const void* hw) { return static_cast<const NextHardware*>(hw)->memory_map.fetch_pc(); }

uint16_t dma_event_line(const void* hw, NextTime when) {
    return static_cast<const NextHardware*>(hw)->event_line(when);
}

}  // namespace

NextDmaPaths next_dma_paths(NextHardware& hw) {
    return NextDmaPaths{&hw, &dma_read, &dma_write, &dma_fetch_pc, &dma_event_line};
}
