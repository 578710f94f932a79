#include "z80/cpu.h"

#include <array>
#include <utility>

#include "common/result.h"
#include "z80/cpu_core_api.h"
#include "z80/z80_codec.h"

namespace {

// Larger than any blob the format allows, so overflowing it means the library is not ours.
constexpr size_t kStateBufferSize = 512;
constexpr size_t kBlobSizeNoPrefix = 52;

// The table never changes once bound; a local static skips the run-once guard on every step.
const CpuCoreApi& api() {
    static const CpuCoreApi& bound = load_cpu_core();
    return bound;
}

void* new_instance() {
    void* handle = api().new_core();
    if (!handle) fatal("cpu core: cpucore_new returned no instance");
    return handle;
}

// Every field but z80n comes from the core; the mirror keeps its own z80n.
void refill_from_core(void* handle, Z80& out, const char* buffer_name) {
    std::array<uint8_t, kStateBufferSize> buf;
    const size_t n = api().save_state(handle, buf.data(), buf.size());
    if (n > buf.size()) fatal("cpu core: state blob {} B exceeds {} buffer", n, buffer_name);
    auto decoded = decode_z80_blob(std::span<const uint8_t>(buf.data(), n));
    if (!decoded) fatal("cpu core: decode Z80NMOS: {}", decoded.error().message());
    const bool z80n = out.z80n;
    out = *decoded;
    out.z80n = z80n;
}

}  // namespace

Cpu::~Cpu() {
    if (handle) api().free_core(handle);
}

Cpu::Cpu(Cpu&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      push_pending(other.push_pending),
      pull_pending(other.pull_pending),
      inner(other.inner),
      int_active(other.int_active),
      frame_ts(other.frame_ts),
      execute_next_(other.execute_next_) {
    // Without a handle the mirror is all the moved-from object has left.
    other.push_pending = true;
    other.pull_pending = false;
}

Cpu& Cpu::operator=(Cpu&& other) noexcept {
    if (this == &other) return *this;
    if (handle) api().free_core(handle);
    handle = std::exchange(other.handle, nullptr);
    push_pending = std::exchange(other.push_pending, true);
    pull_pending = std::exchange(other.pull_pending, false);
    inner = other.inner;
    int_active = other.int_active;
    frame_ts = other.frame_ts;
    execute_next_ = other.execute_next_;
    return *this;
}

void Cpu::push_state() {
    if (!handle) handle = new_instance();
    execute_next_ = api().execute_next;
    if (!push_pending) return;
    const CpuCoreApi& core = api();
    const std::vector<uint8_t> blob = encode_z80_blob(inner);
    core.load_state(handle, blob.data(), blob.size());
    core.set_z80n(handle, inner.z80n);  // loading clears it in the core
    push_pending = false;
}

void Cpu::pull_state() {
    if (!pull_pending) return;
    if (!handle) handle = new_instance();
    refill_from_core(handle, inner, "pull");
    pull_pending = false;
}

void Cpu::read_state(void* handle, bool pull_pending, Z80& out) {
    if (pull_pending && handle) refill_from_core(handle, out, "read");
}

Z80& Cpu::state_mut() {
    pull_state();
    push_pending = true;
    return inner;
}

uint16_t Cpu::pc() const { return pull_pending && handle ? api().pc(handle) : inner.pc; }

uint16_t Cpu::sp() const { return pull_pending && handle ? api().sp(handle) : inner.sp; }

uint16_t Cpu::bc() const { return pull_pending && handle ? api().bc(handle) : inner.regs.bc; }

uint8_t Cpu::im() const { return pull_pending && handle ? api().im(handle) : inner.im; }

bool Cpu::prefix_pending() const {
    if (pull_pending && handle) return api().save_state(handle, nullptr, 0) > kBlobSizeNoPrefix;
    return inner.prefix != kNoPrefix;
}

uint32_t Cpu::nmi(const CpuBus& bus, bool& accepted) {
    push_state();
    accepted = false;
    const uint32_t tstates = api().nmi(handle, &bus, frame_ts, int_active, &accepted);
    pull_pending = true;
    frame_ts += tstates;
    return tstates;
}
