// SNA snapshot files: the 49,179-byte 48K form and the two 128K forms, decoded from the whole file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "spectrum/snapshot.h"

inline constexpr size_t kSna48KSize = 49179;
inline constexpr size_t kSna128KSize = 131103;      // five further banks
inline constexpr size_t kSna128KLongSize = 147487;  // six, the paged bank stored twice when it is 2 or 5

// PC is popped from the stack in RAM: SP moves past it, the RAM keeps the two bytes.
Result<Snapshot48K> decode_sna_48k(std::span<const uint8_t> file);
// PC and the port 0x7FFD value follow the first three banks; SP is taken as it stands.
Result<Snapshot128K> decode_sna_128k(std::span<const uint8_t> file);
