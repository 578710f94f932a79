/*
 * Runs whole encoding jobs on the encoder thread and reads the resulting files back to check them.
 * run_job sends prepared frames through a real channel and returns the joined result. read_apng
 * then splits the file into chunks and decodes each frame, so the tests can compare structure and
 * pixels separately. Two parameterised suites cover successful jobs and failing ones, and the
 * single tests cover row order, a stopped encoder and file errors.
 */
#include "capture/apng_encoder.h"

#include <gtest/gtest.h>

#include <numeric>

#include "capture/video_thread.h"
#include "png_chunks.h"

namespace {

// Frame i: every byte distinct per frame and position, so a misplaced row or frame shows.
Frame source_frame(uint32_t w, uint32_t h, uint32_t i) {
    Frame f(size_t{w} * h * 3);
    // The cast wraps at 256. Frame 0 starts 1, 8, 15 and frame 1 starts 32, 39, 46, so
    // neighbouring frames differ at each position.
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<uint8_t>(k * 7 + i * 31 + 1);
    return f;
}

// Builds the expected picture independently of the encoder's own copy loop: rows A, B with repeat
// 2 become A, A, B, B.
Frame repeat_rows(const Frame& f, uint32_t w, uint32_t h, uint32_t repeat) {
    Frame out;
    const size_t row = size_t{w} * 3;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t k = 0; k < repeat; ++k) out.insert(out.end(), f.begin() + y * row, f.begin() + (y + 1) * row);
    return out;
}

// Runs a job on the "video-encoder" thread, sending the given frames, and returns the join result.
Result<void> run_job(const std::filesystem::path& path, uint32_t w, uint32_t h, uint32_t repeat, uint32_t count,
                     uint16_t fps, const std::vector<Frame>& frames) {
    auto [tx, rx] = make_frame_channel();
    // The thread has to run before the frames are sent: the channel holds only eight, and the
    // ten-frame case would otherwise block in send.
    auto thread = start_video_encoder(VideoJob{std::move(rx), path, w, h, repeat, count, fps});
    if (!thread) return thread.error();
    for (const Frame& f : frames) {
        // A refused send means the encoder has stopped early; its reason comes from the join.
        if (!tx.send(f)) break;
    }
    { [[maybe_unused]] FrameSender done = std::move(tx); }
    // The sender must be gone before joining, because the encoder keeps waiting in receive while
    // it is open.
    return thread->join();
}

// A failed ASSERT leaves only this helper, so the calling test carries on with its own checks.
void expect_structure(const ApngFile& f, uint32_t w, uint32_t h, uint32_t declared, size_t frames, uint16_t den) {
    ASSERT_FALSE(f.chunks.empty());
    EXPECT_EQ(f.chunks.front().type, "IHDR");
    EXPECT_EQ(f.chunks.back().type, "IEND");
    for (const PngChunk& c : f.chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(f.declared_frames, declared);
    EXPECT_EQ(f.plays, 0u);
    ASSERT_EQ(f.frames.size(), frames);
    // Sequence numbers must run from 0 without gaps across fcTL and fdAT together, in file order;
    // three frames give 0 to 4.
    std::vector<uint32_t> expected_seq(f.sequence.size());
    std::iota(expected_seq.begin(), expected_seq.end(), 0u);
    EXPECT_EQ(f.sequence, expected_seq);
    EXPECT_EQ(f.sequence.size(), frames == 0 ? 0 : 2 * frames - 1);  // fcTL each, fdAT for all but the first
    for (size_t i = 0; i < f.frames.size(); ++i) {
        const ApngFrame& fr = f.frames[i];
        EXPECT_EQ(fr.in_idat, i == 0) << "frame " << i;
        EXPECT_EQ(fr.width, w);
        EXPECT_EQ(fr.height, h);
        EXPECT_EQ(fr.x, 0u);
        EXPECT_EQ(fr.y, 0u);
        EXPECT_EQ(fr.delay_num, 1);
        EXPECT_EQ(fr.delay_den, den);
        EXPECT_EQ(fr.dispose, 0);
        EXPECT_EQ(fr.blend, 0);
    }
}

// sent is how many frames go into the channel and count how many the file must hold, so sent below
// count exercises padding and sent above it exercises discarding.
struct JobCase {
    const char* what;
    uint32_t width, height, repeat, count;
    uint16_t fps;
    uint32_t sent;
    uint16_t delay_den;
};

class ApngJobs : public testing::TestWithParam<JobCase> {};

TEST_P(ApngJobs, WritesDeclaredFramesWithPadding) {
    const JobCase& c = GetParam();
    const TempDir tmp;
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < c.sent; ++i) frames.push_back(source_frame(c.width, c.height, i));
    const auto r = run_job(tmp / "v.png", c.width, c.height, c.repeat, c.count, c.fps, frames);
    ASSERT_TRUE(r) << r.error().message();

    const ApngFile f = read_apng(tmp / "v.png");
    // The count is passed twice because padding has to make the frames present equal to the number
    // declared.
    expect_structure(f, c.width, c.height * c.repeat, c.count, c.count, c.delay_den);
    const Frame black(size_t{c.width} * c.height * c.repeat * 3, 0);
    for (uint32_t i = 0; i < f.frames.size(); ++i) {
        ASSERT_TRUE(f.frames[i].pixels) << "frame " << i;
        // Padding repeats the last row-repeated frame; with repeat 1 the scratch frame stays black.
        const Frame& want = i < c.sent                   ? repeat_rows(frames[i], c.width, c.height, c.repeat)
                            : c.repeat > 1 && c.sent > 0 ? repeat_rows(frames.back(), c.width, c.height, c.repeat)
                                                         : black;
        EXPECT_EQ(f.frames[i].pixels->rgb, want) << "frame " << i;
    }
}

// Test names may hold only letters, digits and underscores, so the index is used instead of the
// descriptive text. The ten-frame case exceeds the channel depth, and 0 fps expects a denominator
// of 1.
INSTANTIATE_TEST_SUITE_P(Runs, ApngJobs,
                         testing::Values(JobCase{"next frame doubled", 640, 256, 2, 3, 50, 3, 50},
                                         JobCase{"48k", 352, 296, 1, 10, 50, 10, 50},
                                         JobCase{"ends after 3 of 5, repeat 2", 4, 3, 2, 5, 50, 3, 50},
                                         JobCase{"ends after 3 of 5, repeat 1", 4, 3, 1, 5, 50, 3, 50},
                                         JobCase{"no frames, repeat 1", 4, 3, 1, 4, 50, 0, 50},
                                         JobCase{"no frames, repeat 2", 4, 3, 2, 4, 50, 0, 50},
                                         JobCase{"sixth frame discarded", 4, 3, 1, 5, 50, 6, 50},
                                         JobCase{"0 fps is one second", 2, 2, 1, 2, 0, 2, 1},
                                         JobCase{"25 fps", 2, 2, 3, 2, 25, 2, 25}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Hand-written bytes pin the order as A, A, B, B; repeating the whole picture would give A, B, A,
// B.
TEST(EncodeApng, RepeatsEachRowInPlace) {
    const TempDir tmp;
    const auto r = run_job(tmp / "v.png", 1, 2, 2, 1, 50, {Frame{1, 2, 3, 4, 5, 6}});
    ASSERT_TRUE(r) << r.error().message();
    const ApngFile f = read_apng(tmp / "v.png");
    ASSERT_EQ(f.frames.size(), 1u);
    ASSERT_TRUE(f.frames[0].pixels);
    EXPECT_EQ(f.frames[0].pixels->rgb, (Frame{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
}

// chain lists the messages from the outermost context to the root cause, and frames_left is how
// many frames can still be found in the file after the failure.
struct FailCase {
    const char* what;
    uint32_t repeat, count;
    std::vector<size_t> frame_sizes;  // of a 1x2 source, 6 bytes whole
    std::vector<std::string> chain;
    uint32_t frames_left;
};

class ApngFailures : public testing::TestWithParam<FailCase> {};

TEST_P(ApngFailures, ReportsAndKeepsEarlierFrames) {
    const FailCase& c = GetParam();
    const TempDir tmp;
    std::vector<Frame> frames;
    for (size_t n : c.frame_sizes) frames.emplace_back(n, 9);
    const auto r = run_job(tmp / "v.png", 1, 2, c.repeat, c.count, 50, frames);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().chain(), c.chain) << c.what;
    // The file is read even though the job failed: earlier frames must survive, and the last chunk
    // must still be an intact IEND.
    const ApngFile f = read_apng(tmp / "v.png");
    EXPECT_EQ(f.declared_frames, std::max<uint32_t>(c.count, 1)) << c.what;
    EXPECT_EQ(f.frames.size(), c.frames_left) << c.what;
    ASSERT_FALSE(f.chunks.empty()) << c.what;
    EXPECT_EQ(f.chunks.back().type, "IEND") << c.what;
    for (const PngChunk& chunk : f.chunks) EXPECT_TRUE(chunk.crc_ok) << c.what << " " << chunk.type;
}

// With count 0 the encoder drops the frame it receives, writes none and declares 1. At repeat 1
// the size must match exactly, so 7 bytes fail as 5 do. At repeat 2 the short frame is caught
// before the rows are copied, hence the different message.
INSTANTIATE_TEST_SUITE_P(
    Errors, ApngFailures,
    testing::Values(
        FailCase{"frame count 0", 1, 0, {6}, {"finalising APNG", "0 frames written, 1 declared"}, 0},
        FailCase{"repeat 1, one byte short",
                 1,
                 3,
                 {6, 5, 6},
                 {"writing APNG frame", "frame is 5 bytes, the image needs 6"},
                 1},
        FailCase{
            "repeat 1, one byte long", 1, 3, {7}, {"writing APNG frame", "frame is 7 bytes, the image needs 6"}, 0},
        FailCase{"repeat 2, one byte short",
                 2,
                 3,
                 {6, 5},
                 {"writing APNG frame", "frame is 5 bytes, need 6 for 1x2 RGB"},
                 1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(EncodeApng, RefusesFramesAfterStopping) {
    const TempDir tmp;
    auto [tx, rx] = make_frame_channel();
    auto thread = start_video_encoder(VideoJob{std::move(rx), tmp / "v.png", 1, 2, 1, 2, 50});
    ASSERT_TRUE(thread);
    // A 1x2 picture needs 6 bytes, so this frame makes the encoder stop with an error.
    ASSERT_TRUE(tx.send(Frame(5)));
    const auto r = thread->join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], "writing APNG frame");
    // Joining first guarantees that the encoder has ended, so the refusal does not depend on
    // timing.
    EXPECT_FALSE(tx.send(Frame(6)));
}

// The parent folder is never created, so opening fails and the system's error text becomes the
// root cause.
TEST(EncodeApng, MissingFolderFailsAtCreation) {
    const TempDir tmp;
    const auto path = tmp / "no_such_folder" / "v.png";
    const auto r = run_job(path, 2, 2, 1, 1, 50, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"creating video file " + path.string(), "No such file or directory"}));
}

// On Linux /dev/full opens normally but fails each write with a no-space error. Two padded 2x2
// frames stay well under the 8192-byte buffer, so the first real write happens in finish.
TEST(EncodeApng, FailedFlushIsReportedAtTheEnd) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
    const auto r = run_job("/dev/full", 2, 2, 1, 2, 50, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"finalising APNG", "No space left on device"}));
}

// The file is created before the size is checked, so the error carries the header context and not
// the creation one.
TEST(EncodeApng, ZeroHeightFailsAtTheHeader) {
    const TempDir tmp;
    const auto r = run_job(tmp / "v.png", 2, 0, 1, 1, 50, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"writing APNG header", "image size 2x0 is invalid"}));
}

}  // namespace
