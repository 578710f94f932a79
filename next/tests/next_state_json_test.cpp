// The Next's state JSON: the records under their field names in byte order, the CPU beside the bus, the
// pending index prefix, empty slots as null and every RAM byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "next/next_machine.h"

namespace {

// Builds a fresh machine in each test, brings it to a known state, takes its state_json tree and
// compares key names, array sizes and chosen values with literals or with the machine's own bus.
// keys_of returns an object's keys in iteration order, so comparing with a literal list checks the
// names and their order in one step.
std::vector<std::string> keys_of(const nlohmann::json& o) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    return keys;
}

TEST(NextStateJson, TopLevelAndCpuKeysComeInByteOrder) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const nlohmann::json j = m->state_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"bus", "cpu", "int_hold", "prev_int", "turbo_acc"}));
    EXPECT_EQ(keys_of(j["cpu"]), (std::vector<std::string>{"frame_ts", "inner", "int_active"}));
    const std::vector<std::string> inner = keys_of(j["cpu"]["inner"]);
    EXPECT_EQ(inner, (std::vector<std::string>{"af", "afAlt", "flavour", "halt", "iff1", "iff2", "im", "index", "ir",
                                               "lastEi", "memptr", "pc", "prefix", "r", "regs", "regsAlt", "sp",
                                               "type"}));
    EXPECT_EQ(j["cpu"]["inner"]["type"], "NMOS");
    EXPECT_TRUE(j["cpu"]["inner"]["prefix"].is_null());
    // Pins the number of bus entries, so adding or dropping a field in the bus JSON fails here
    // until the count is updated.
    EXPECT_EQ(j["bus"].size(), 67u);
}

TEST(NextStateJson, ShowsTheIndexPrefixBetweenThePrefixAndItsInstruction) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const std::vector<uint8_t> program{0xDD, 0xDD, 0x21, 0x34, 0x12};  // a repeated prefix, then LD IX,0x1234
    m->write_memory(0x8000, program);
    m->set_register(0, 0x8000);
    // One step consumes just the first 0xDD: the PC moves from 0x8000 to 0x8001 and the prefix is
    // held as CPU state.
    m->step_instruction();
    const nlohmann::json inner = m->state_json()["cpu"]["inner"];
    EXPECT_EQ(inner["prefix"], "Xdd");
    EXPECT_EQ(inner["pc"], 0x8001);
}

TEST(NextStateJson, RecordsRenderAsTheirFieldsAndEmptySlotsAsNull) {
    auto m = std::make_unique<SpectrumNextMachine>();
    // Held by value, because ram below is a reference into this tree and needs it to stay alive.
    const nlohmann::json bus = m->state_json()["bus"];
    const nlohmann::json& ram = bus["memory"]["ram"];
    ASSERT_TRUE(ram.is_array());
    EXPECT_EQ(ram.size(), m->bus().memory.ram.size());
    // ASSERT stops at the first bad element instead of reporting a failure for each RAM byte.
    for (const nlohmann::json& b : ram) ASSERT_TRUE(b.is_number_unsigned() && b.get<unsigned>() <= 255);
    EXPECT_TRUE(bus["spi"]["sd0"].is_null());
    EXPECT_TRUE(bus["spi"]["sd1"].is_null());
    EXPECT_EQ(bus["ay"].size(), 3u);
    // Indexed by the enum's numeric value, so the names must stay in the enum's order and cover
    // each value in use.
    const char* const configs[] = {"OneMb", "TwoMb", "FourMb"};
    EXPECT_EQ(bus["memory"]["config"], configs[static_cast<int>(m->bus().memory.config)]);
    EXPECT_EQ(bus["ula_port"]["keys"]["rows"].size(), 8u);
    EXPECT_EQ(bus["ula"]["timing"]["hc_max"], m->bus().ula.timing.hc_max);
    EXPECT_EQ(bus["bootloader_rom"].size(), 8192u);
    EXPECT_EQ(bus["memory"]["mmu"]["slots"].size(), 8u);
    EXPECT_EQ(bus["im2"]["periph"][0]["device"]["state"], "S0");
}

// A card in slot 0: its record with an idle protocol, no pending operation and an empty overlay; slot 1 null.
TEST(NextStateJson, ShowsAnAttachedCard) {
    const std::filesystem::path image = std::filesystem::path(testing::TempDir()) / "next_state_json_card.img";
    {
        std::ofstream out(image, std::ios::binary);
        // Writes 1 MiB of zeros; the enclosing scope closes the stream, so the bytes are on file
        // before attach_sd opens it.
        out << std::string(1 << 20, '\0');
    }
    auto m = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(m->attach_sd(0, image, false));
    const nlohmann::json spi = m->state_json()["bus"]["spi"];
    EXPECT_EQ(spi["sd0"]["phase"], "Idle");
    EXPECT_EQ(spi["sd0"]["pending"], "Idle");
    // An overlay with no entries is an empty object, which is distinct from the null of an empty
    // slot.
    EXPECT_EQ(spi["sd0"]["write_overlay"], nlohmann::json::object());
    EXPECT_TRUE(spi["sd1"].is_null());
    m->eject_sd(0);
    std::filesystem::remove(image);
}

}  // namespace
