// The state JSON renderer: field names as keys in byte order, dotted names nesting, enumerations by name,
// variants as a one-key object, maps keyed by decimal text, optionals as null, non-finite numbers as null.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "machines/state_json.h"

namespace {

enum class Colour : uint32_t { Red, Green };
enum class Unnamed : uint32_t { A, B };

}  // namespace

template <>
struct EnumVariants<Colour> {
    static constexpr uint32_t count = 2;
    static constexpr std::array<std::string_view, 2> names{"Red", "Green"};
};
template <>
struct EnumVariants<Unnamed> {
    static constexpr uint32_t count = 2;
};

namespace {

struct Idle {
    static constexpr std::string_view kVariantName = "Idle";
};
template <class V>
void visit_fields(V&, Idle&) {}

struct Busy {
    static constexpr std::string_view kVariantName = "Busy";
    uint16_t pos = 0;
};
template <class V>
void visit_fields(V& v, Busy& r) {
    v("pos", r.pos);
}

struct Tagged {
    static constexpr bool kTaggedByKind = true;
    Colour kind = Colour::Red;
    uint8_t count = 0;
};
template <class V>
void visit_fields(V& v, Tagged& r) {
    v("kind", r.kind);
    if (r.kind == Colour::Green) v("count", r.count);
}

struct Sample {
    uint8_t zeta = 1;
    std::array<uint8_t, 2> rows{3, 4};
    Colour colour = Colour::Green;
    Unnamed unnamed = Unnamed::B;
    std::optional<uint8_t> none;
    std::map<uint32_t, std::vector<uint8_t>> overlay{{2048, {9}}, {7, {}}};
    std::variant<Idle, Busy> phase = Busy{5};
    std::variant<Idle, Busy> idle = Idle{};
    double level = NAN;
    bool on = true;
    Tagged plain;
    Tagged with_fields{Colour::Green, 3};
};
template <class V>
void visit_fields(V& v, Sample& r) {
    v("zeta", r.zeta);
    v("keys.rows", r.rows);
    v("colour", r.colour);
    v("unnamed", r.unnamed);
    v("none", r.none);
    v("overlay", r.overlay);
    v("phase", r.phase);
    v("idle", r.idle);
    v("level", r.level);
    v("on", r.on);
    v("plain", r.plain);
    v("with_fields", r.with_fields);
}

TEST(StateJson, RendersEveryKindOfField) {
    const nlohmann::json j = state_to_json(Sample{});
    EXPECT_EQ(j.dump(),
              R"({"colour":"Green","idle":"Idle","keys":{"rows":[3,4]},"level":null,"none":null,)"
              R"("on":true,"overlay":{"2048":[9],"7":[]},"phase":{"Busy":{"pos":5}},"plain":"Red","unnamed":1,)"
              R"("with_fields":{"Green":{"count":3}},"zeta":1})");
}

}  // namespace
