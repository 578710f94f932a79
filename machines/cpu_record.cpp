#include "machines/cpu_record.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "z80/z80_codec.h"

namespace {

enum class InterruptMode : uint32_t { Mode0, Mode1, Mode2 };
enum class IndexPrefix : uint32_t { Xdd, Yfd };

// A corrupt tag can be as long as the payload; quoting all of it would flood the log.
constexpr size_t kMaxQuotedTag = 64;

bool known_tag(std::string_view tag) { return tag == "NMOS" || tag == "CMOS" || tag == "BM1"; }

std::string quoted_tag(std::string_view tag) {
    if (tag.size() <= kMaxQuotedTag) return std::string(tag);
    size_t cut = kMaxQuotedTag;
    while (cut > 0 && (static_cast<uint8_t>(tag[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    return std::string(tag.substr(0, cut)) + "...";
}

}  // namespace

template <>
struct EnumVariants<InterruptMode> {
    static constexpr uint32_t count = 3;
};
template <>
struct EnumVariants<IndexPrefix> {
    static constexpr uint32_t count = 2;
};

void encode_cpu(StateWriter& w, const Cpu& cpu) {
    w.write_raw(encode_z80_blob(cpu.inner));
    w.write(cpu.int_active);
    w.write(cpu.frame_ts);
}

Result<Cpu> decode_cpu(StateReader& r) {
    Z80 z;
    z.z80n = false;
    std::string tag;
    r("inner.type", tag);
    if (r.ok() && !known_tag(tag))
        r.fail(Error::make("unknown variant `{}`, expected one of `NMOS`, `CMOS`, `BM1`", quoted_tag(tag)),
               "inner.type");
    r("inner.af", z.af);
    r("inner.afAlt", z.afAlt);
    r("inner.regs.bc", z.regs.bc);
    r("inner.regs.de", z.regs.de);
    r("inner.regs.hl", z.regs.hl);
    r("inner.regsAlt.bc", z.regsAlt.bc);
    r("inner.regsAlt.de", z.regsAlt.de);
    r("inner.regsAlt.hl", z.regsAlt.hl);
    r("inner.index.ix", z.index.ix);
    r("inner.index.iy", z.index.iy);
    r("inner.pc", z.pc);
    r("inner.sp", z.sp);
    r("inner.memptr", z.memptr);
    r("inner.lastEi", z.lastEi);
    r("inner.ir", z.ir);
    InterruptMode im = InterruptMode::Mode0;
    r("inner.im", im);
    z.im = static_cast<uint8_t>(im);
    r("inner.iff1", z.iff1);
    r("inner.iff2", z.iff2);
    r("inner.halt", z.halt);
    std::optional<IndexPrefix> prefix;
    r("inner.prefix", prefix);
    z.prefix = !prefix ? kNoPrefix : *prefix == IndexPrefix::Xdd ? 0xDD : 0xFD;
    r("inner.r", z.r);
    r("inner.flavour.flagsModified", z.flavour.flagsModified);
    r("inner.flavour.lastFlagsModified", z.flavour.lastFlagsModified);
    Cpu cpu;
    r("int_active", cpu.int_active);
    r("frame_ts", cpu.frame_ts);
    if (!r.ok()) return r.error();
    cpu.inner = z;
    cpu.push_pending = true;  // the next step creates a core instance and loads these registers
    cpu.pull_pending = false;
    return cpu;
}

nlohmann::json cpu_json(const Z80& z, bool int_active, uint32_t frame_ts) {
    const auto pairs = [](const RegPairs& p) { return nlohmann::json{{"bc", p.bc}, {"de", p.de}, {"hl", p.hl}}; };
    nlohmann::json prefix = nullptr;
    if (z.prefix == 0xDD) prefix = "Xdd";
    if (z.prefix == 0xFD) prefix = "Yfd";
    static constexpr const char* kModes[] = {"Mode0", "Mode1", "Mode2"};
    const nlohmann::json inner = {
        {"af", z.af},
        {"afAlt", z.afAlt},
        {"flavour",
         {{"flagsModified", z.flavour.flagsModified}, {"lastFlagsModified", z.flavour.lastFlagsModified}}},
        {"halt", z.halt},
        {"iff1", z.iff1},
        {"iff2", z.iff2},
        {"im", kModes[z.im < 3 ? z.im : 0]},
        {"index", {{"ix", z.index.ix}, {"iy", z.index.iy}}},
        {"ir", z.ir},
        {"lastEi", z.lastEi},
        {"memptr", z.memptr},
        {"pc", z.pc},
        {"prefix", prefix},
        {"r", z.r},
        {"regs", pairs(z.regs)},
        {"regsAlt", pairs(z.regsAlt)},
        {"sp", z.sp},
        {"type", "NMOS"},
    };
    return {{"frame_ts", frame_ts}, {"inner", inner}, {"int_active", int_active}};
}
