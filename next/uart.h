// The Next's two UARTs behind one set of ports: each keeps its prescaler, framing byte and 512-byte receive
// FIFO. Nothing is wired to them, so transmitted bytes go nowhere and only a restored state fills a FIFO.
// The caller decodes the ports (and their enable bit) and refuses a restored state check_restored rejects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/result.h"

inline constexpr uint16_t kUartTxPort = 0x133B;      // read: status
inline constexpr uint16_t kUartRxPort = 0x143B;      // write: prescaler low part
inline constexpr uint16_t kUartSelectPort = 0x153B;  // write: select and prescaler high part
inline constexpr uint16_t kUartFramePort = 0x163B;
inline constexpr size_t kUartFifoSize = 512;

struct Uart {
    uint16_t prescalar_lsb = 0;  // bits 13-0 of the 17-bit prescaler; it times nothing
    uint8_t prescalar_msb = 0;   // bits 16-14
    uint8_t framing = 0;
    std::array<uint8_t, kUartFifoSize> rx_fifo{};
    uint64_t rx_head = 0;
    uint64_t rx_tail = 0;
    bool rx_empty = true;  // head == tail means full as well as empty
    bool rx_full_near = false;

    size_t held() const;
    uint8_t status() const;
    uint8_t receive();  // the next byte; an empty FIFO returns the byte at the head and stays put
    void write_prescaler_low(uint8_t v);
    void write_frame(uint8_t v);
    void reset_fifo();

    bool operator==(const Uart&) const = default;
};

template <class V>
void visit_fields(V& v, Uart& r) {
    v("prescalar_lsb", r.prescalar_lsb);
    v("prescalar_msb", r.prescalar_msb);
    v("framing", r.framing);
    v("rx_fifo", r.rx_fifo);
    v("rx_head", r.rx_head);
    v("rx_tail", r.rx_tail);
    v("rx_empty", r.rx_empty);
    v("rx_full_near", r.rx_full_near);
}

struct UartSet {
    std::array<Uart, 2> uarts{};
    bool select = false;  // the UART the ports address

    Uart& selected() { return uarts[select & 1]; }
    const Uart& selected() const { return uarts[select & 1]; }
    uint8_t read(uint16_t port);  // ports other than the four read 0xFF
    void write(uint16_t port, uint8_t value);

    bool operator==(const UartSet&) const = default;
};

template <class V>
void visit_fields(V& v, UartSet& r) {
    v("uarts", r.uarts);
    v("select", r.select);
}

// A restored FIFO position outside the FIFO is refused rather than wrapped.
Result<void> check_restored(const UartSet& set);
