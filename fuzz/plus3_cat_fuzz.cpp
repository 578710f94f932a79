// DSK and EDSK images in a +3's drive A, read by +3 BASIC's CAT through the floppy controller.
#include "fuzz/fuzz_support.h"

namespace {

void hold(Machine& m, std::initializer_list<std::pair<int, int>> keys, int frames) {
    std::array<uint8_t, 8> rows;
    rows.fill(0xFF);
    for (auto [row, bit] : keys) rows[row] &= static_cast<uint8_t>(~(1 << bit));
    m.set_keyboard(rows);
    for (int i = 0; i < frames; ++i) m.run_frame();
    rows.fill(0xFF);
    m.set_keyboard(rows);
    for (int i = 0; i < frames; ++i) m.run_frame();
}

// Booted to the menu, into +3 BASIC (cursor down, ENTER), with "cat" typed and waiting for its ENTER.
void make_ready_plus3() {
    add_machines({MachineKind::SpectrumPlus3});
    FuzzMachine* fm = g_machines[0].get();
    Machine& m = *fm->machine;
    for (int i = 0; i < 150; ++i) m.run_frame();
    hold(m, {{0, 0}, {4, 4}}, 5);  // CAPS SHIFT + 6: down
    hold(m, {{6, 0}}, 5);          // ENTER
    for (int i = 0; i < 50; ++i) m.run_frame();
    hold(m, {{0, 3}}, 5);  // c
    hold(m, {{1, 0}}, 5);  // a
    hold(m, {{2, 4}}, 5);  // t
    fm->start = m.save_state(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    make_ready_plus3();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzMachine* plus3 = g_machines[0].get();
    plus3->restore();
    Machine& m = *plus3->machine;
    const auto loaded = m.insert_media(1, scratch_file("disk.dsk", std::span<const uint8_t>(data, size)));
    plus3->check_unchanged(loaded, "a refused disk changed the machine");
    if (!loaded) return 0;
    hold(m, {{6, 0}}, 5);
    for (int i = 0; i < 200; ++i) m.run_frame();
    m.disk_drive_status();
    return 0;
}
