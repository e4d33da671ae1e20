// default_quality_test.cpp: without -quality, each lossy output is encoded
// at its own container's default (JPEG and WebP 75, HEIC and AVIF 50, the
// figures the manual and -help give), one image or a stream of frames
// alike; with -quality, that quality, whatever the container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

struct DefaultCase {
    const char* name;
    const char* suffix;
    const char* defaultQuality;  // as -help states it
    const char* otherQuality;    // a quality that must give other bytes
};

// A noisy gradient, so that every quality gives its own bytes, and a
// small overlay on it.
void writeImages(const std::string& dir) {
    std::vector<unsigned> under, over;
    unsigned seed = 7;
    for (int i = 0; i < 64 * 48; ++i)
        for (int c = 0; c < 3; ++c) {
            seed = seed * 1103515245u + 12345u;
            under.push_back((static_cast<unsigned>(i % 64) * 3 + static_cast<unsigned>(i / 64) * (c + 1) +
                             (seed >> 16) % 40) % 256);
        }
    for (int i = 0; i < 16 * 12; ++i) over.insert(over.end(), {250, static_cast<unsigned>(i) % 256, 20});
    writeFile(dir + "/under.ppm", encodeImage(6, 64, 48, 255, under));
    writeFile(dir + "/over.ppm", encodeImage(6, 16, 12, 255, over));
}

class DefaultQuality : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultQuality, IsTheContainersOwnOneOrTheOneGiven) {
    const DefaultCase& c = GetParam();
    const std::string dir = makeTempDir();
    writeImages(dir);
    const std::string over = dir + "/over.ppm", under = dir + "/under.ppm";
    auto run = [&](std::vector<std::string> args, const std::string& name) {
        const std::string out = dir + "/" + name + c.suffix;
        args.insert(args.end(), {"-opacity", "0.5", over, under, out});
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return readFile(out);
    };
    const std::string atDefault = run({}, "default");
    ASSERT_FALSE(atDefault.empty());
    EXPECT_EQ(atDefault, run({"-quality", c.defaultQuality}, "given_default"));
    EXPECT_EQ(atDefault, run({"-frames"}, "frames_default"));
    EXPECT_NE(atDefault, run({"-quality", c.otherQuality}, "given_other"));
    EXPECT_EQ(run({"-quality", c.otherQuality}, "given_other_again"),
              run({"-frames", "-quality", c.otherQuality}, "frames_other"));
}

const DefaultCase CASES[] = {
    {"jpeg", ".jpg", "75", "90"},
#if INLAYER_TEST_WEBP
    {"webp", ".webp", "75", "90"},
#endif
#if INLAYER_TEST_HEIF
    {"heic", ".heic", "50", "90"},
    {"avif", ".avif", "50", "90"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Containers, DefaultQuality, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<DefaultCase>& info) { return std::string(info.param.name); });

}  // namespace
