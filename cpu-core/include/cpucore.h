/* The CPU-core library's C interface: one Z80/Z80N instance per handle, every bus access through CpuBus.
   Shared by libcpucore and every host that binds it. */
#ifndef CPUCORE_H
#define CPUCORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(CPUCORE_BUILDING)
/* Declares how a host drives the CPU: create a handle, pass a filled CpuBus to each step or NMI
   call, and free the handle at the end. Time belongs to the host, which supplies ts_base and adds
   the returned T-states. */
#define CPUCORE_API __attribute__((visibility("default")))
#else
#define CPUCORE_API
#endif

/* Valid only during the call it is passed to. */
typedef struct CpuBus {
    void* user;
    /* The callbacks from here to bus_wait_states are called without a null test, so all six must
       be set. */
    uint8_t (*bus_read)(void* user, uint16_t addr);
    uint8_t (*bus_fetch)(void* user, uint16_t addr);
    /* ts is the time at the end of the write cycle, waits included. */
    void (*bus_write)(void* user, uint16_t addr, uint8_t value, uint32_t ts);
    uint8_t (*bus_in)(void* user, uint16_t port);
    void (*bus_out)(void* user, uint16_t port, uint8_t value);
    /* Asked before each cycle's own length is added; the result is extra T-states. */
    uint32_t (*bus_wait_states)(void* user, uint16_t addr, uint8_t kind, uint32_t ts);
    /* May be null, in which case 0xFF is used. */
    uint8_t (*bus_int_data)(void* user);
    void (*bus_reti)(void* user);
    void (*bus_nextreg_write)(void* user, uint8_t reg, uint8_t value);
    bool (*bus_retn_override)(void* user, uint16_t* out_pc);
    bool (*bus_nmi_stackless)(void* user);
    void (*bus_nmi_store_return)(void* user, uint16_t pc);
} CpuBus;

CPUCORE_API void* cpucore_new(void);
CPUCORE_API void cpucore_free(void* handle);
CPUCORE_API uint32_t cpucore_execute_next(void* handle, const CpuBus* bus, uint32_t ts_base, uint8_t irq);
/* A refused NMI returns 0 and changes no state; accepted may be null. */
CPUCORE_API uint32_t cpucore_nmi(void* handle, const CpuBus* bus, uint32_t ts_base, uint8_t unused, bool* accepted);
CPUCORE_API size_t cpucore_save_state(void* handle, uint8_t* buf, size_t cap);
CPUCORE_API void cpucore_load_state(void* handle, const uint8_t* data, size_t len);
CPUCORE_API void cpucore_set_z80n(void* handle, uint8_t enabled);
CPUCORE_API uint16_t cpucore_pc(void* handle);
CPUCORE_API uint16_t cpucore_sp(void* handle);
CPUCORE_API uint16_t cpucore_af(void* handle);
CPUCORE_API uint16_t cpucore_bc(void* handle);
CPUCORE_API uint16_t cpucore_de(void* handle);
CPUCORE_API uint16_t cpucore_hl(void* handle);
CPUCORE_API uint8_t cpucore_im(void* handle);
CPUCORE_API void cpucore_set_pc(void* handle, uint16_t value);
CPUCORE_API void cpucore_set_sp(void* handle, uint16_t value);

#ifdef __cplusplus
}
#endif

#endif
