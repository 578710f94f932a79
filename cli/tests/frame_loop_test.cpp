// The frame loop against a machine that follows a script and a clock the test moves.
#include "cli/frame_loop.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;

class FakeClock final : public LoopClock {
public:
    TimePoint now() override { return now_; }
    void sleep_until(TimePoint when) override {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(when - now_));
        if (when > now_) now_ = when;
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }
    std::vector<std::chrono::microseconds> sleeps;

private:
    TimePoint now_{std::chrono::seconds(1000)};
};

// What one run_frame call does: finish the frame, or return early with a latched hit.
struct Step {
    bool completes = true;
    std::optional<BreakpointHit> hit;
    uint16_t pc = 0x8000;
};

class ScriptedMachine final : public Machine {
public:
    std::deque<Step> script;
    uint32_t frames = 0;
    int runs = 0;
    uint16_t pc_ = 0x8000;
    std::vector<std::array<uint8_t, 8>> keyboards;  // the rows set before each run
    std::vector<uint16_t> removed;
    std::vector<std::filesystem::path> loaded;
    bool condition_holds = false;
    int conditions_evaluated = 0;
    std::vector<uint8_t> fb = std::vector<uint8_t>(352 * 296 * 3, 0);
    BreakpointHit latched;
    std::chrono::nanoseconds run_cost{0};
    FakeClock* clock = nullptr;

    std::string name() const override { return "scripted"; }
    std::vector<std::string> snapshot_extensions() const override { return {}; }
    void run_frame() override {
        ++runs;
        if (clock) clock->advance(run_cost);
        Step r = script.empty() ? Step{} : script.front();
        if (!script.empty()) script.pop_front();
        pc_ = r.pc;
        fb[0] = static_cast<uint8_t>(runs);  // each run leaves its mark on the picture
        if (r.hit) latched = *r.hit;
        if (r.completes) ++frames;
    }
    uint32_t step_instruction() override { return 4; }
    void reset() override {}
    std::span<const uint8_t> framebuffer() const override { return fb; }
    std::pair<unsigned, unsigned> frame_size() const override { return {352, 296}; }
    std::chrono::nanoseconds frame_duration() const override { return 20ms; }
    uint32_t tstates_per_frame() const override { return 69888; }
    uint32_t frame_counter() const override { return frames; }
    AudioConsumer attach_audio(uint32_t) override { return AudioConsumer(nullptr); }
    void set_keyboard(const std::array<uint8_t, 8>& rows) override { keyboards.push_back(rows); }
    void set_joystick1(const KempstonState&) override {}
    Result<void> load_snapshot(const std::filesystem::path& p) override {
        loaded.push_back(p);
        return success();
    }
    std::vector<uint8_t> save_state(bool) override { return {1, 2, 3}; }
    Result<void> load_state(std::span<const uint8_t>) override { return success(); }
    bool eval_condition(const Condition&) override {
        ++conditions_evaluated;
        return condition_holds;
    }
    Result<void> load_tape(const std::filesystem::path&) override { return success(); }
    std::vector<uint8_t> read_memory(uint16_t, uint16_t length) override { return std::vector<uint8_t>(length); }
    void write_memory(uint16_t, std::span<const uint8_t>) override {}
    uint16_t pc() const override { return pc_; }
    RegisterSnapshot registers() override { return {}; }
    void set_register(uint8_t, uint16_t) override {}
    BreakpointHit take_breakpoint_hit() override { return std::exchange(latched, BreakpointHit{}); }
    RgbImage screenshot(const std::optional<std::vector<std::string>>&) override { return {}; }
    RgbImage bank_screenshot(uint8_t) override { return {}; }
    uint16_t add_breakpoint(uint16_t, uint16_t) override { return ++next_id; }
    void remove_breakpoint(uint16_t id) override { removed.push_back(id); }
    void set_breakpoints_enabled(bool) override {}
    Result<std::vector<DisasmLine>> disassemble(uint16_t, size_t) override { return std::vector<DisasmLine>{}; }
    Result<void> load_symbols(const std::filesystem::path&) override { return success(); }

    uint16_t next_id = 0;
};

class RecordingScript final : public ScriptHooks {
public:
    bool loaded() const override { return true; }
    void on_frame(Machine&, uint32_t frame) override { frames.push_back(frame); }
    void on_breakpoint(Machine&, uint16_t id, uint16_t pc) override { breakpoints.emplace_back(id, pc); }
    void on_menu_idle(Machine& m, uint16_t) override { idle_at.push_back(m.frame_counter()); }
    std::vector<uint32_t> frames;
    std::vector<std::pair<uint16_t, uint16_t>> breakpoints;
    std::vector<uint32_t> idle_at;
};

BreakpointHit hit(uint16_t id, uint8_t kind = kBreakPc) { return BreakpointHit{kind, 0, 0x8000, id}; }

class FrameLoopTest : public testing::Test {
protected:
    FrameLoopTest() {
        auto [tx, rx] = make_channel<KdpRequest>();
        kdp = std::move(tx);
        auto owned = std::make_unique<ScriptedMachine>();
        m = owned.get();
        m->clock = &clock;
        stop_events.emplace(stops.subscribe());
        loop.emplace(shared, std::move(owned), LoopChannels{std::move(rx), stops}, clock, script);
    }
    // A console line through the channel, answered at the next iteration.
    OneShotReceiver<std::string> request(std::string line) {
        auto [tx, rx] = make_oneshot<std::string>();
        kdp->send(KdpRequest{std::move(line), std::move(tx)});
        return std::move(rx);
    }

    SharedStateHandle shared;
    FakeClock clock;
    RecordingScript script;
    BroadcastSender<StopEvent> stops = make_broadcast<StopEvent>(kStopEventSlots);
    std::optional<BroadcastReceiver<StopEvent>> stop_events;
    std::optional<Sender<KdpRequest>> kdp;
    ScriptedMachine* m = nullptr;
    std::optional<FrameLoop> loop;
};

TEST_F(FrameLoopTest, PausedPollsEveryTenMsAndFasterForHalfASecondAfterARequest) {
    loop->debugger().paused = true;
    loop->iterate();
    EXPECT_EQ(clock.sleeps.back(), 10ms);
    auto reply = request("frame");
    loop->iterate();
    EXPECT_EQ(reply.recv(), "frame 0");
    EXPECT_EQ(clock.sleeps.back(), 25us);
    clock.advance(400ms);
    loop->iterate();
    EXPECT_EQ(clock.sleeps.back(), 25us);
    clock.advance(100ms);
    loop->iterate();
    EXPECT_EQ(clock.sleeps.back(), 10ms);
    EXPECT_EQ(m->runs, 0);  // nothing runs while paused
}

TEST_F(FrameLoopTest, FalseConditionCostsOneRunAndNoStop) {
    loop->debugger().set_breakpoint_condition(1, *parse_condition("a==1"));
    m->script = {Step{false, hit(1)}, Step{true}};
    loop->iterate();
    EXPECT_EQ(m->runs, 2);
    EXPECT_EQ(m->conditions_evaluated, 1);
    EXPECT_FALSE(loop->debugger().paused);
    EXPECT_EQ(stop_events->try_recv(), std::nullopt);
    EXPECT_EQ(script.breakpoints.size(), 0u);
    EXPECT_EQ(script.frames, std::vector<uint32_t>{1});
}

TEST_F(FrameLoopTest, StopReportsAndRemovesEveryTemporary) {
    loop->debugger().mark_temporary_breakpoint(4);
    loop->debugger().mark_temporary_breakpoint(9);
    loop->debugger().set_breakpoint_description(9, "runto 9000");
    m->script = {Step{false, hit(2), 0x8123}};
    loop->iterate();
    EXPECT_TRUE(loop->debugger().paused);
    EXPECT_TRUE(shared.with([](SharedState& s) { return s.paused; }));
    EXPECT_EQ(stop_events->try_recv(), make_stop_event(2, 0x8123, StopReason::Breakpoint));
    std::sort(m->removed.begin(), m->removed.end());
    EXPECT_EQ(m->removed, (std::vector<uint16_t>{4, 9}));
    EXPECT_TRUE(loop->debugger().breakpoint_listing().empty());
    EXPECT_EQ(script.breakpoints, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 0x8123}}));
    // The cut frame is published, but on_frame waits for a whole frame.
    EXPECT_EQ(shared.with([](SharedState& s) { return (*s.frame)[0]; }), 1);
    EXPECT_TRUE(script.frames.empty());
}

TEST_F(FrameLoopTest, StopWithoutABreakpointHasNoIdAndNoHook) {
    m->script = {Step{false, hit(0, kStopWithoutBreakpoint), 0x4000}};
    loop->iterate();
    EXPECT_EQ(stop_events->try_recv(), make_stop_event(std::nullopt, 0x4000, StopReason::Breakpoint));
    EXPECT_TRUE(script.breakpoints.empty());
}

TEST_F(FrameLoopTest, MenuIdleFiresOnTheFiftiethFrameOnTheSamePcOnly) {
    for (int i = 0; i < 120; ++i) m->script.push_back(Step{true, std::nullopt, 0x1234});
    m->script.push_back(Step{true, std::nullopt, 0x2000});
    for (int i = 0; i < 60; ++i) m->script.push_back(Step{true, std::nullopt, 0x1234});
    for (int i = 0; i < 181; ++i) loop->iterate();
    // The PC first differs from the tracker's 0 at frame 1; unchanged from frame 2 on, the 50th such is frame 51.
    // It changes at 121 and back at 122, so the next 50th unchanged frame is 172.
    EXPECT_EQ(script.idle_at, (std::vector<uint32_t>{51, 172}));
    EXPECT_EQ(script.frames.size(), 181u);
    EXPECT_EQ(script.frames.front(), 1u);
    EXPECT_EQ(script.frames.back(), 181u);
}

TEST_F(FrameLoopTest, ScheduledLoadPressesEnterThenLoadsAtFrame1300) {
    loop->schedule_load(ScheduledLoad{"game.nex", 1100});
    for (int i = 0; i < 1300; ++i) loop->iterate();
    ASSERT_EQ(m->loaded, std::vector<std::filesystem::path>{"game.nex"});
    std::vector<uint32_t> enter;
    for (uint32_t f = 0; f < 1300; ++f) {
        if ((m->keyboards[f][6] & 1) == 0) enter.push_back(f);
    }
    // Held in frames 1100 to 1111 while the frame number divided by 3 is even: three presses.
    EXPECT_EQ(enter, (std::vector<uint32_t>{1100, 1104, 1105, 1106, 1110, 1111}));
    loop->iterate();
    EXPECT_EQ(m->loaded.size(), 1u);
}

TEST_F(FrameLoopTest, PacesByAbsoluteDeadlinesWithoutCatchingUp) {
    m->run_cost = 5ms;
    loop->iterate();
    EXPECT_EQ(clock.sleeps.back(), 15ms);
    EXPECT_EQ(shared.with([](SharedState& s) { return s.speed_percent; }), 100u);
    m->run_cost = 50ms;  // a late frame: no sleep, and the deadline starts again from now
    const size_t sleeps = clock.sleeps.size();
    loop->iterate();
    EXPECT_EQ(clock.sleeps.size(), sleeps);
    EXPECT_EQ(shared.with([](SharedState& s) { return s.speed_percent; }), 40u);
    m->run_cost = 5ms;
    loop->iterate();
    EXPECT_EQ(clock.sleeps.back(), 15ms);  // not 0: the lost time is not made up
}

TEST_F(FrameLoopTest, HeldPictureBuffersAreNeverRefilled) {
    loop->iterate();
    FrameBuffer held = shared.with([](SharedState& s) { return s.frame; });
    loop->iterate();
    loop->iterate();
    EXPECT_EQ((*held)[0], 1);                  // still the first frame's picture
    EXPECT_EQ(loop->frame_pool().size(), 3u);  // the held one, the published one, the one being filled
    held.reset();
    for (int i = 0; i < 5; ++i) loop->iterate();
    EXPECT_EQ(loop->frame_pool().size(), 3u);
}

TEST_F(FrameLoopTest, QuitEndsTheLoopAndInjectedKeysHoldForTheirFrames) {
    auto reply = request("key enter 2");
    loop->iterate();
    EXPECT_EQ(reply.recv(), "pressed enter for 2 frames");
    loop->iterate();
    loop->iterate();
    ASSERT_EQ(m->keyboards.size(), 3u);
    EXPECT_EQ(m->keyboards[0][6], 0xFE);
    EXPECT_EQ(m->keyboards[1][6], 0xFE);
    EXPECT_EQ(m->keyboards[2][6], 0xFF);
    shared.with([](SharedState& s) { s.quit_requested = true; });
    EXPECT_FALSE(loop->iterate());
}

}  // namespace

// The DZRP side of the loop: its requests are served while paused, every stop sends a notice with the reason
// the client expects, and a breakpoint waiting for a bank that is not paged in does not stop.
class FrameLoopDzrpTest : public FrameLoopTest {
protected:
    FrameLoopDzrpTest() {
        auto [ktx, krx] = make_channel<KdpRequest>();
        kdp = std::move(ktx);
        auto [dtx, drx] = make_channel<DzrpRequest>();
        dzrp = std::move(dtx);
        auto [ntx, nrx] = make_channel<DzrpPauseNotice>();
        notices.emplace(std::move(nrx));
        auto owned = std::make_unique<ScriptedMachine>();
        m = owned.get();
        m->clock = &clock;
        loop.emplace(shared, std::move(owned), LoopChannels{std::move(krx), stops, std::move(drx), std::move(ntx)},
                     clock, script);
    }
    std::optional<Sender<DzrpRequest>> dzrp;
    std::optional<Receiver<DzrpPauseNotice>> notices;
};

TEST_F(FrameLoopDzrpTest, ServesRequestsWhilePaused) {
    loop->debugger().paused = true;
    auto [tx, rx] = make_oneshot<DzrpReply>();
    DzrpRequest r;
    r.kind = DzrpRequestKind::ReadMem;
    r.size = 3;
    r.reply.emplace(std::move(tx));
    dzrp->send(std::move(r));
    loop->iterate();
    EXPECT_EQ(rx.recv()->bytes.size(), 3u);
    EXPECT_EQ(clock.sleeps.back(), 25us);  // a served DZRP request counts as debug traffic
    EXPECT_EQ(m->runs, 0);
}

TEST_F(FrameLoopDzrpTest, StopsSendNotices) {
    struct Case {
        BreakpointHit hit;
        bool temporary;
        uint8_t reason;
        std::string text;
    };
    const Case cases[] = {
        {hit(2), false, 2, "breakpoint 2"},
        {hit(4), true, 0, ""},
        {hit(0, kStopWithoutBreakpoint), false, 2, "stopped"},
    };
    for (const Case& c : cases) {
        loop->debugger().paused = false;
        if (c.temporary) loop->debugger().mark_temporary_breakpoint(c.hit.id);
        m->script = {Step{false, c.hit, 0x8123}};
        loop->iterate();
        ASSERT_TRUE(loop->debugger().paused) << c.text;
        const std::optional<DzrpPauseNotice> n = notices->try_recv();
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->reason, c.reason) << c.text;
        EXPECT_EQ(n->text, c.text);
        EXPECT_EQ(n->pc, 0x8123);
        EXPECT_EQ(n->bank, 2);  // a 48K's RAM
    }
}

// The debugger window's Pause is a pause the client must hear of, as its own Pause is.
TEST_F(FrameLoopDzrpTest, TheWindowsPauseSendsAPauseNotice) {
    m->pc_ = 0x8042;
    shared.with([](SharedState& s) { s.debugger_request = DebuggerRequest{0}; });
    loop->iterate();
    EXPECT_TRUE(loop->debugger().paused);
    const std::optional<DzrpPauseNotice> n = notices->try_recv();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->text, "pause");
    EXPECT_EQ(n->reason, 1);
    EXPECT_EQ(n->pc, 0x8042);
    EXPECT_EQ(n->bank, 2);  // a 48K's RAM
}

TEST_F(FrameLoopDzrpTest, BreakpointForAnotherBankGoesOn) {
    loop->debugger().dzrp.banks[3] = 4;
    m->script = {Step{false, hit(3)}, Step{}};
    loop->iterate();
    EXPECT_EQ(m->runs, 2);
    EXPECT_FALSE(loop->debugger().paused);
    EXPECT_FALSE(notices->try_recv());
}
