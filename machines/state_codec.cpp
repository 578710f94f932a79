#include "machines/state_codec.h"

namespace {

constexpr size_t kBankSize = 16384;
// Far more elements than any record holds; beyond it a count of bodiless elements is taken as corrupt.
constexpr uint64_t kMaxBodilessElements = uint64_t{1} << 20;

}  // namespace

const Error& StateWriter::error() const {
    if (!error_) fatal("StateWriter::error() called without a failure");
    return *error_;
}

void StateWriter::write_text(std::string_view text, const char* what) {
    if (!is_valid_utf8(text)) return fail(Error::make("{} contains invalid UTF-8 characters", what));
    put_count(text.size());
    write_raw({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

const Error& StateReader::error() const {
    if (!error_) fatal("StateReader::error() called without a failure");
    return *error_;
}

std::span<const uint8_t> StateReader::take(size_t n) {
    if (!ok()) return {};
    if (remaining() < n) {
        fail(end_of_input(n - remaining()));
        return {};
    }
    const std::span<const uint8_t> out = input_.subspan(pos_, n);
    pos_ += n;
    return out;
}

void StateReader::fail(Error e, std::string_view field) {
    if (error_) return;
    std::string path;
    auto add = [&path](std::string_view part) {
        if (part.empty()) return;
        if (!path.empty()) path.push_back('.');
        path.append(part);
    };
    for (std::string_view part : path_) add(part);
    add(field);
    error_ = path.empty() ? std::move(e) : e.context("decoding {}", path);
}

Error StateReader::end_of_input(size_t missing) {
    return Error::make("unexpected end of input: {} byte{} missing", missing, missing == 1 ? "" : "s");
}

Error StateReader::size_mismatch(size_t expected, size_t found) {
    return Error::make("expected {} elements, got {}", expected, found);
}

Error StateReader::bad_variant(uint64_t index, uint32_t count) {
    return Error::make("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
}

void StateReader::read_bool(bool& value) {
    const uint8_t b = get<uint8_t>();
    if (!ok()) return;
    if (b > 1) return fail(Error::make("invalid bool byte {}, expected 0 or 1", b));
    value = b == 1;
}

void StateReader::read_byte_vector(std::vector<uint8_t>& value) {
    const uint64_t count = read_count();
    if (!ok()) return;
    // Bytes are only taken as they arrive, so the vector never outgrows the input behind it.
    if (count > remaining()) return fail(end_of_input(1));
    const std::span<const uint8_t> b = take(static_cast<size_t>(count));
    value.assign(b.begin(), b.end());
}

void StateReader::read_text(std::string& value) {
    const uint64_t length = read_count();
    if (!ok()) return;
    if (length > remaining()) return fail(end_of_input(static_cast<size_t>(length - remaining())));
    const std::span<const uint8_t> b = take(static_cast<size_t>(length));
    if (const auto fault = find_utf8_fault(b)) {
        if (fault->error_len)
            return fail(Error::make("invalid UTF-8 in text: valid up to byte {}, then a bad sequence of {} byte{}",
                                    fault->valid_up_to, *fault->error_len, *fault->error_len == 1 ? "" : "s"));
        return fail(
            Error::make("invalid UTF-8 in text: valid up to byte {}, then a cut-off sequence", fault->valid_up_to));
    }
    value.assign(reinterpret_cast<const char*>(b.data()), b.size());
}

bool StateReader::element_too_cheap(size_t before, uint64_t count) {
    if (pos_ != before || count <= kMaxBodilessElements) return false;
    fail(Error::make("invalid length {} for a sequence of elements that take no bytes", count));
    return true;
}

bool StateReader::count_fits(uint64_t count, size_t element_bytes) {
    if (element_bytes == 0 || count <= remaining() / element_bytes) return true;
    // What the first element that cannot fit lacks, as reading the elements one by one would find.
    fail(end_of_input(element_bytes - remaining() % element_bytes));
    return false;
}

Result<bool> decode_bool(StateReader& r) { return decode_value<bool>(r); }

Result<std::vector<uint8_t>> decode_byte_vec(StateReader& r) { return decode_value<std::vector<uint8_t>>(r); }

Result<std::vector<uint8_t>> decode_bytes_16k(StateReader& r) {
    std::vector<uint8_t> bank;
    r.read(bank);
    r.exact_size(bank, kBankSize);
    if (!r.ok()) return r.error();
    return bank;
}

Result<std::string> decode_string(StateReader& r) { return decode_value<std::string>(r); }

Result<std::optional<uint8_t>> decode_option_u8(StateReader& r) { return decode_value<std::optional<uint8_t>>(r); }

void encode_option_u8(StateWriter& w, std::optional<uint8_t> value) { w.write(value); }
