/*
 * Routes port reads and writes to the UART that the select bit names, and treats each receive FIFO
 * as a ring described by two positions and an empty flag. The positions alone cannot tell full
 * from empty, so held, status and receive consult the flag too. A read of the receive port
 * consumes a byte and updates the flags that the next status read reports.
 */
#include "next/uart.h"

namespace {

constexpr uint64_t kNearFull = 384;  // three quarters of the FIFO

}  // namespace

size_t Uart::held() const {
    if (rx_head == rx_tail) return rx_empty ? 0 : kUartFifoSize;
    // The subtraction is unsigned and 512 divides 2^64, so a tail that has wrapped still gives the
    // right count: head 510 and tail 2 give 4.
    return static_cast<size_t>((rx_tail - rx_head) % kUartFifoSize);
}

uint8_t Uart::status() const {
    const bool full = rx_head == rx_tail && !rx_empty;
    return static_cast<uint8_t>((rx_empty ? 0 : 0x01) | (full ? 0x04 : 0) | (rx_full_near ? 0x08 : 0) |
                                0x10);  // bit 4: the transmitter always has room
}

uint8_t Uart::receive() {
    const uint8_t b = rx_fifo[rx_head % kUartFifoSize];
    if (rx_empty) return b;
    const size_t n = held();
    rx_head = (rx_head + 1) % kUartFifoSize;
    rx_empty = rx_head == rx_tail;
    // n still counts the byte just taken, so the flag describes what remains: 385 held leaves 384
    // and sets it, 384 leaves 383 and clears it.
    rx_full_near = n - 1 >= kNearFull;
    return b;
}

void Uart::write_prescaler_low(uint8_t v) {
    // Bit 7 says which 7-bit half of the 14 bits the value carries.
    if (v & 0x80)
        prescalar_lsb = static_cast<uint16_t>((prescalar_lsb & ~0x3F80) | (v & 0x7F) << 7);
    else
        prescalar_lsb = static_cast<uint16_t>((prescalar_lsb & ~0x007F) | (v & 0x7F));
}

void Uart::reset_fifo() {
    rx_head = rx_tail = 0;
    rx_empty = true;
    rx_full_near = false;  // the stored bytes stay; only the positions go
}

void Uart::write_frame(uint8_t v) {
    if (v & 0x80) reset_fifo();
    framing = v;
}

uint8_t UartSet::read(uint16_t port) {
    Uart& u = selected();
    switch (port) {
        case kUartTxPort: return u.status();
        case kUartRxPort: return u.receive();
        case kUartSelectPort: return u.prescalar_msb;
        case kUartFramePort: return u.framing;
        default: return 0xFF;
    }
}

void UartSet::write(uint16_t port, uint8_t value) {
    switch (port) {
        case kUartTxPort: break;  // nothing is connected to send to
        case kUartRxPort: selected().write_prescaler_low(value); break;
        case kUartSelectPort:
            // The selection changes first, so prescaler bits in the same write go to the newly
            // chosen UART: 0x53 selects UART 1 and sets its high part to 3.
            select = (value >> 6) & 1;
            if (value & 0x10) selected().prescalar_msb = value & 7;
            break;
        case kUartFramePort: selected().write_frame(value); break;
        default: break;
    }
}

Result<void> check_restored(const UartSet& set) {
    for (size_t i = 0; i < set.uarts.size(); ++i) {
        const Uart& u = set.uarts[i];
        // Positions 512 and 0 would name the same slot yet compare unequal, which would defeat the
        // equality tests for full and empty.
        if (u.rx_head >= kUartFifoSize || u.rx_tail >= kUartFifoSize)
            return Error::make("savestate has UART {} receive positions {} and {} (below {} expected)", i, u.rx_head,
                               u.rx_tail, kUartFifoSize);
    }
    return success();
}
