// The machine state as JSON, for inspection: the same visit_fields lists the savestate codec walks, rendered as
// objects keyed by field name (a dotted name nests: "keys.rows" is {"keys": {"rows": ...}}). Objects keep their
// keys in byte order. Enumerations print their variant names when EnumVariants lists them, else their index; a
// std::variant of records prints {"Name": {fields}}, or "Name" for a record without fields, by each
// alternative's kVariantName; so does a record marked kTaggedByKind, whose "kind" field names its variant.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "machines/state_codec.h"

namespace state_json_detail {

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class E>
concept NamedEnum = requires { EnumVariants<E>::names; };

}  // namespace state_json_detail

template <class T>
nlohmann::json state_to_json(const T& value);

class StateJsonWriter {
public:
    nlohmann::json object = nlohmann::json::object();

    template <class T>
    void operator()(std::string_view name, const T& value) {
        nlohmann::json* at = &object;
        for (size_t dot; (dot = name.find('.')) != std::string_view::npos; name.remove_prefix(dot + 1))
            at = &(*at)[std::string(name.substr(0, dot))];
        (*at)[std::string(name)] = state_to_json(value);
    }
};

template <class T>
nlohmann::json state_to_json(const T& value) {
    using namespace state_codec_detail;
    using namespace state_json_detail;
    if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_enum_v<T>) {
        const auto index = static_cast<uint32_t>(value);
        if constexpr (NamedEnum<T>) {
            if (index < EnumVariants<T>::names.size()) return std::string(EnumVariants<T>::names[index]);
        }
        return index;
    } else if constexpr (std::is_integral_v<T>) {
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return nullptr;
        return static_cast<double>(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return value.string();
    } else if constexpr (IsArray<T>::value || IsVector<T>::value || IsDeque<T>::value) {
        nlohmann::json a = nlohmann::json::array();
        a.get_ref<nlohmann::json::array_t&>().reserve(value.size());
        for (const auto& e : value) a.push_back(state_to_json(e));
        return a;
    } else if constexpr (IsOptional<T>::value) {
        if (!value) return nullptr;
        return state_to_json(*value);
    } else if constexpr (IsMap<T>::value) {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, v] : value) o[std::to_string(k)] = state_to_json(v);
        return o;
    } else if constexpr (IsTuple<T>::value) {
        nlohmann::json a = nlohmann::json::array();
        std::apply([&a](const auto&... e) { (a.push_back(state_to_json(e)), ...); }, value);
        return a;
    } else if constexpr (IsVariant<T>::value) {
        return std::visit(
            [](const auto& alt) -> nlohmann::json {
                using Alt = std::decay_t<decltype(alt)>;
                nlohmann::json fields = state_to_json(alt);
                if (fields.empty()) return std::string(Alt::kVariantName);
                return nlohmann::json{{std::string(Alt::kVariantName), std::move(fields)}};
            },
            value);
    } else if constexpr (Record<T>) {
        StateJsonWriter w;
        visit_fields(w, const_cast<T&>(value));  // the one field list serves reading too; nothing changes
        if constexpr (requires { T::kTaggedByKind; }) {
            const nlohmann::json kind = w.object["kind"];
            w.object.erase("kind");
            const std::string variant = kind.is_string() ? kind.get<std::string>() : kind.dump();
            if (w.object.empty()) return variant;
            return nlohmann::json{{variant, std::move(w.object)}};
        }
        return std::move(w.object);
    } else {
        static_assert(kUnsupported<T>, "no JSON rendering for this type");
    }
}
