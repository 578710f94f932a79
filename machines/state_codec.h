// The savestate binary encoding: values back to back in declared order, fixed-width little-endian, no names.
// StateWriter and StateReader are visitors over each record's visit_fields list; they own only their bytes
// or read position. Which records make a payload, and the exact sizes of memory images, are the caller's.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/enum_variants.h"
#include "common/result.h"
#include "common/utf8.h"
#include "spectrum/joystick.h"

template <>
struct EnumVariants<ClassicInterface> {
    static constexpr uint32_t count = 4;
};

namespace state_codec_detail {

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsDeque : std::false_type {};
template <class T, class A>
struct IsDeque<std::deque<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

struct AnyVisitor {
    template <class T>
    void operator()(std::string_view, T&) {}
};
template <class T>
concept Record = requires(AnyVisitor& v, T& t) {
    visit_fields(v, t);
};

template <class E>
concept CountedEnum = std::is_enum_v<E> && requires {
    EnumVariants<E>::count;
};

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
size_t min_encoded_size();

template <class T, size_t... I>
size_t min_tuple_size(std::index_sequence<I...>) {
    return (size_t{0} + ... + min_encoded_size<std::tuple_element_t<I, T>>());
}

struct MinSizeVisitor {
    size_t total = 0;
    template <class F>
    void operator()(std::string_view, F&) {
        total += min_encoded_size<F>();
    }
};

// The fewest bytes a value of T takes in a payload: a count of them is held against the bytes left.
template <class T>
size_t min_encoded_size() {
    if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_enum_v<T>) {
        return 4;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path> ||
                         IsVector<T>::value || IsDeque<T>::value || IsMap<T>::value) {
        return 8;
    } else if constexpr (IsArray<T>::value) {
        return std::tuple_size_v<T> * min_encoded_size<typename T::value_type>();
    } else if constexpr (IsOptional<T>::value) {
        return 1;
    } else if constexpr (IsTuple<T>::value) {
        return min_tuple_size<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
    } else if constexpr (requires { T::kTaggedByKind; }) {
        return min_encoded_size<decltype(T::kind)>();  // only the kind is sure to be there
    } else if constexpr (Record<T>) {
        T probe{};
        MinSizeVisitor v;
        visit_fields(v, probe);
        return v.total;
    } else {
        return 0;
    }
}

}  // namespace state_codec_detail

class StateWriter {
public:
    std::vector<uint8_t> bytes;

    template <class T>
    void operator()(std::string_view, const T& value) {
        write(value);
    }

    template <class T>
    void write(const T& value);

    void write_raw(std::span<const uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }

    // Only a text or path that is not UTF-8 fails; the bytes written so far are then not a valid payload.
    bool ok() const { return !error_; }
    const Error& error() const;
    void fail(Error e) {
        if (!error_) error_ = std::move(e);
    }

private:
    template <class U>
    void put(U v) {
        for (size_t i = 0; i < sizeof(U); ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void put_count(size_t n) { put(static_cast<uint64_t>(n)); }
    void write_text(std::string_view text, const char* what);

    std::optional<Error> error_;
};

class StateReader {
public:
    explicit StateReader(std::span<const uint8_t> input) : input_(input) {}

    // Reads the field; after the first failure every read does nothing and the failure is kept.
    template <class T>
    void operator()(std::string_view name, T& value) {
        path_.push_back(name);
        read(value);
        path_.pop_back();
    }

    template <class T>
    void read(T& value);
    template <class T>
    T read() {
        T value{};
        read(value);
        return value;
    }

    bool ok() const { return !error_; }
    const Error& error() const;
    size_t remaining() const { return input_.size() - pos_; }
    size_t position() const { return pos_; }

    // The next n bytes, or an empty span and the end-of-input failure.
    std::span<const uint8_t> take(size_t n);
    // Keeps the first failure only, with the fields being read (and `field`) as its context.
    void fail(Error e, std::string_view field = {});

    // A map whose every value is a byte block of one length (an SD card's overlay sectors), encoded as any map:
    // a block of another length is refused as soon as its length is read, before the rest costs memory.
    template <class Map>
    void read_blocks(std::string_view name, Map& value, size_t length);

    // A memory image that must have an exact length.
    template <class C>
    void exact_size(const C& container, size_t expected, std::string_view field = {}) {
        if (ok() && container.size() != expected) fail(size_mismatch(expected, container.size()), field);
    }

    static Error end_of_input(size_t missing);
    static Error size_mismatch(size_t expected, size_t found);
    static Error bad_variant(uint64_t index, uint32_t count);

private:
    template <class U>
    U get() {
        const std::span<const uint8_t> b = take(sizeof(U));
        U v = 0;
        if (b.empty()) return v;
        for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
        return v;
    }
    void read_bool(bool& value);
    void read_byte_vector(std::vector<uint8_t>& value);
    void read_text(std::string& value);
    uint64_t read_count() { return get<uint64_t>(); }
    // Elements that take no bytes would let a corrupt count spin or fill memory without consuming input.
    bool element_too_cheap(size_t before, uint64_t count);
    // False, with the end-of-input failure, when the bytes left cannot hold `count` elements of at least
    // `element_bytes` each; checked before anything is allocated for them.
    bool count_fits(uint64_t count, size_t element_bytes);

    std::span<const uint8_t> input_;
    size_t pos_ = 0;
    std::optional<Error> error_;
    std::vector<std::string_view> path_;  // the fields being read, outermost first
};

template <class T>
void StateWriter::write(const T& value) {
    using namespace state_codec_detail;
    if constexpr (std::is_same_v<T, bool>) {
        bytes.push_back(value ? 1 : 0);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(CountedEnum<T>, "specialise EnumVariants for this enumeration");
        const auto index = static_cast<uint32_t>(value);
        if (index >= EnumVariants<T>::count)
            fatal("StateWriter: enum value {} is not one of its {} variants", index, EnumVariants<T>::count);
        put(index);
    } else if constexpr (std::is_integral_v<T>) {
        put(static_cast<std::make_unsigned_t<T>>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        put(std::bit_cast<uint32_t>(value));
    } else if constexpr (std::is_same_v<T, double>) {
        put(std::bit_cast<uint64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_text(value, "text");
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        write_text(value.native(), "path");
    } else if constexpr (IsArray<T>::value) {
        if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
            write_raw(value);
        } else {
            for (const auto& e : value) write(e);
        }
    } else if constexpr (IsVector<T>::value || IsDeque<T>::value) {
        put_count(value.size());
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            write_raw(value);
        } else {
            for (const auto& e : value) write(e);
        }
    } else if constexpr (IsOptional<T>::value) {
        bytes.push_back(value ? 1 : 0);
        if (value) write(*value);
    } else if constexpr (IsMap<T>::value) {
        put_count(value.size());
        for (const auto& [k, v] : value) write(k), write(v);  // std::map iterates in ascending key order
    } else if constexpr (IsTuple<T>::value) {
        std::apply([this](const auto&... e) { (write(e), ...); }, value);
    } else if constexpr (Record<T>) {
        // visit_fields takes a mutable record so that one list serves reading too; writing changes nothing.
        visit_fields(*this, const_cast<T&>(value));
    } else {
        static_assert(kUnsupported<T>, "no savestate encoding for this type");
    }
}

template <class T>
void StateReader::read(T& value) {
    using namespace state_codec_detail;
    if (!ok()) return;
    if constexpr (std::is_same_v<T, bool>) {
        read_bool(value);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(CountedEnum<T>, "specialise EnumVariants for this enumeration");
        const uint32_t index = get<uint32_t>();
        if (!ok()) return;
        if (index >= EnumVariants<T>::count) return fail(bad_variant(index, EnumVariants<T>::count));
        value = static_cast<T>(index);
    } else if constexpr (std::is_integral_v<T>) {
        value = static_cast<T>(get<std::make_unsigned_t<T>>());
    } else if constexpr (std::is_same_v<T, float>) {
        value = std::bit_cast<float>(get<uint32_t>());
    } else if constexpr (std::is_same_v<T, double>) {
        value = std::bit_cast<double>(get<uint64_t>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        read_text(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        std::string text;
        read_text(text);
        if (ok()) value = std::filesystem::path(std::move(text));
    } else if constexpr (IsArray<T>::value) {
        if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
            const std::span<const uint8_t> b = take(value.size());
            if (ok()) std::copy(b.begin(), b.end(), value.begin());
        } else {
            for (auto& e : value) read(e);
        }
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
        read_byte_vector(value);
    } else if constexpr (IsVector<T>::value || IsDeque<T>::value) {
        using Element = typename T::value_type;
        const uint64_t count = read_count();
        if (!ok() || !count_fits(count, min_encoded_size<Element>())) return;
        T out;
        if constexpr (IsVector<T>::value) {
            // A count is only a claim; the input runs out long before memory would.
            constexpr uint64_t kMaxReserve = (uint64_t{1} << 20) / sizeof(Element) + 1;
            out.reserve(static_cast<size_t>(count < kMaxReserve ? count : kMaxReserve));
        }
        for (uint64_t i = 0; i < count && ok(); ++i) {
            const size_t before = pos_;
            Element e{};
            read(e);
            if (!ok() || (i == 0 && element_too_cheap(before, count))) return;
            out.push_back(std::move(e));
        }
        if (ok()) value = std::move(out);
    } else if constexpr (IsOptional<T>::value) {
        const uint8_t tag = get<uint8_t>();
        if (!ok()) return;
        if (tag > 1) return fail(Error::make("invalid optional-value tag {}, expected 0 <= tag <= 1", tag));
        if (tag == 0) {
            value.reset();
            return;
        }
        typename T::value_type inner{};
        read(inner);
        if (ok()) value = std::move(inner);
    } else if constexpr (IsMap<T>::value) {
        const uint64_t count = read_count();
        if (!ok() ||
            !count_fits(count, min_encoded_size<typename T::key_type>() + min_encoded_size<typename T::mapped_type>()))
            return;
        T out;
        for (uint64_t i = 0; i < count && ok(); ++i) {
            const size_t before = pos_;
            typename T::key_type k{};
            typename T::mapped_type v{};
            read(k);
            read(v);
            if (!ok() || (i == 0 && element_too_cheap(before, count))) return;
            out.insert_or_assign(std::move(k), std::move(v));
        }
        if (ok()) value = std::move(out);
    } else if constexpr (IsTuple<T>::value) {
        std::apply([this](auto&... e) { (read(e), ...); }, value);
    } else if constexpr (Record<T>) {
        visit_fields(*this, value);
    } else {
        static_assert(kUnsupported<T>, "no savestate encoding for this type");
    }
}

template <class Map>
void StateReader::read_blocks(std::string_view name, Map& value, size_t length) {
    using namespace state_codec_detail;
    using Key = typename Map::key_type;
    if (!ok()) return;
    path_.push_back(name);
    const uint64_t count = read_count();
    Map out;
    if (ok() && count_fits(count, min_encoded_size<Key>() + 8 + length)) {
        for (uint64_t i = 0; i < count && ok(); ++i) {
            Key key{};
            read(key);
            const uint64_t n = read_count();
            if (!ok()) break;
            if (n != length) {
                fail(Error::make("entry {} holds {} bytes, {} expected", key, n, length));
                break;
            }
            const std::span<const uint8_t> b = take(length);
            if (ok()) out.insert_or_assign(key, typename Map::mapped_type(b.begin(), b.end()));
        }
    }
    if (ok()) value = std::move(out);
    path_.pop_back();
}

// The primitives the record codecs share; each also leaves its failure in the reader.
Result<bool> decode_bool(StateReader& r);
Result<std::vector<uint8_t>> decode_byte_vec(StateReader& r);
Result<std::vector<uint8_t>> decode_bytes_16k(StateReader& r);  // exactly 16,384 bytes
Result<std::string> decode_string(StateReader& r);
Result<std::optional<uint8_t>> decode_option_u8(StateReader& r);
void encode_option_u8(StateWriter& w, std::optional<uint8_t> value);

// Any encodable value, read whole.
template <class T>
Result<T> decode_value(StateReader& r) {
    T value{};
    r.read(value);
    if (!r.ok()) return r.error();
    return value;
}
