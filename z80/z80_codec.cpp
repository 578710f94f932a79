/*
 * Fits the shared codec's raw buffers and null-or-reason result to a vector and a Result.
 */
#include "z80/z80_codec.h"

#include "z80_blob.h"

std::vector<uint8_t> encode_z80_blob(const Z80& s) {
    std::vector<uint8_t> out(kBlobMaxSize);
    // Trims the buffer to the bytes written.
    out.resize(encode_state(s, out.data()));
    return out;
}

Result<Z80> decode_z80_blob(std::span<const uint8_t> bytes) {
    Z80 s;
    s.z80n = false;
    if (const char* reason = decode_state(bytes.data(), bytes.size(), s)) return Error(reason);
    return s;
}
