// frames_test.cpp: -frames, one overlay composited onto every image of a
// stream: results against single runs, the end of the stream, faults in a
// frame, flushing, and a round trip through ffmpeg where it is installed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"

using namespace std::string_literals;

namespace {

// Distinct, asymmetric samples for an image of the given magic and size.
std::string patterned(int magic, int cols, int rows, unsigned maxval, unsigned seed) {
    // Magics 3 and 6 take three samples a pixel and the others one, so a 5x4 image of magic 6 gets
    // 60 samples.
    int channels = (magic == 3 || magic == 6) ? 3 : 1;
    bool bitmap = magic == 1 || magic == 4;
    std::vector<unsigned> samples;
    for (int i = 0; i < cols * rows * channels; ++i) {
        // Unsigned arithmetic wraps harmlessly before the remainder brings v into 0 to maxval:
        // seed 1 at maxval 255 starts 239, 9, 37. The product i * i is a signed int, which holds
        // for up to 46341 samples; the largest image built here has 3600.
        unsigned v = (seed * 7919u + static_cast<unsigned>(i) * 104729u + static_cast<unsigned>(i * i)) % (maxval + 1);
        // At maxval 1 the two terms in i have equal parity and cancel, leaving v at seed % 2 for
        // the whole image. Adding i once more makes the bits alternate: seed 4 gives 0, 1, 0, 1.
        samples.push_back(bitmap ? (v + static_cast<unsigned>(i)) % 2 : v);
    }
    return encodeImage(magic, cols, rows, maxval, samples);
}

// Frames that differ in size, type, form and maxval, so that the overlay's
// conversion changes from frame to frame and returns to an earlier one.
std::vector<std::string> mixedFrames() {
    // The eighth frame repeats the first one's size, magic and maxval with other samples.
    // TruncatedLastFrameLeavesOutputFileUntouched counts on there being eight frames and on the
    // last one being raw with four rows.
    return {
        patterned(6, 5, 4, 255, 1),   patterned(2, 3, 2, 4, 2),       patterned(6, 6, 5, 255, 3),
        patterned(4, 9, 3, 1, 4),     patterned(5, 7, 5, 65535, 5),   patterned(1, 1, 1, 1, 6),
        patterned(3, 2, 7, 1000, 7),  patterned(6, 5, 4, 255, 8),
    };
}

// Puts nothing between the parts, so one image's magic number directly follows the last byte of
// the image before it.
std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const std::string& p : parts) s += p;
    return s;
}

// The output of a run without -frames on each frame alone, concatenated.
std::string singleRuns(const std::vector<std::string>& options, const std::string& overlay,
                       const std::vector<std::string>& frames) {
    std::string expected;
    for (const std::string& frame : frames) {
        // A fresh copy for each frame, as the overlay path is appended to it and must appear once
        // in a command line.
        std::vector<std::string> args = options;
        args.push_back(overlay);
        ToolResult r = runTool(args, frame);
        // Not an ASSERT, which needs a function returning void. A failed run is reported here and
        // the loop goes on.
        EXPECT_EQ(r.status, 0) << r.err;
        expected += r.out;
    }
    return expected;
}

struct Fixture {
    std::string dir;
    std::string overlay;  // P6 3x2, maxval 15
    std::string alpha;    // P2 3x2, maxval 7
};

// The overlay's maxval of 15 matches no frame of mixedFrames, so its samples have to be rescaled
// for all of them. The alpha mask has the overlay's 3x2 size and includes both ends of its range,
// 0 and 7.
Fixture makeFixture() {
    Fixture f;
    f.dir = makeTempDir();
    f.overlay = f.dir + "/over.ppm";
    f.alpha = f.dir + "/alpha.pgm";
    writeFile(f.overlay, patterned(6, 3, 2, 15, 99));
    writeFile(f.alpha, encodeImage(2, 3, 2, 7, {7, 0, 3, 5, 1, 6}));
    return f;
}

TEST(Frames, MixedStreamEqualsEachFrameRunAlone) {
    Fixture f = makeFixture();
    const std::vector<std::vector<std::string>> optionSets = {
        {},
        {"-align", "RIGHT", "-valign", "BOTTOM", "-opacity", "0.6"},
        {"-align", "CENTER", "-valign", "MIDDLE", "-alpha", f.alpha},
        {"-xoff", "-1", "-valign", "BOTTOM", "-alpha", f.alpha, "-invert", "-opacity", "0.3"},
        {"-plain", "-align", "LEFT", "-yoff", "1"},
    };
    const std::vector<std::string> frames = mixedFrames();
    for (const std::vector<std::string>& options : optionSets) {
        std::vector<std::string> args = options;
        // Here the option comes after the others, just before the overlay; the other tests put it
        // first.
        args.push_back("-frames");
        args.push_back(f.overlay);
        ToolResult r = runTool(args, joined(frames));
        std::string label;
        for (const std::string& o : options) label += o + " ";
        EXPECT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(r.err, "") << label;
        // The comparison is byte for byte, so a separator between two results or anything after
        // the last one would fail, also with -plain.
        EXPECT_EQ(r.out, singleRuns(options, f.overlay, frames)) << label;
    }
}

TEST(Frames, KeywordPlacementFollowsEachFrameSize) {
    // A 1x1 white dot at the bottom-right corner of a 3x2 and then a 2x3 black
    // graymap.
    std::string dir = makeTempDir();
    writeFile(dir + "/dot.pgm", encodeImage(2, 1, 1, 255, {255}));
    std::string stream = encodeImage(5, 3, 2, 255, {0, 0, 0, 0, 0, 0}) + encodeImage(5, 2, 3, 255, {0, 0, 0, 0, 0, 0});
    ToolResult r = runTool({"-frames", "-align", "RIGHT", "-valign", "BOTTOM", dir + "/dot.pgm"}, stream);
    EXPECT_EQ(r.status, 0) << r.err;
    // Both frames have six samples, so index 5 is the corner in each: row 1, column 2 of the 3x2,
    // and row 2, column 1 of the 2x3. A position kept from the first frame would be column 2,
    // outside the second, whose columns are 0 and 1.
    EXPECT_EQ(r.out, encodeImage(5, 3, 2, 255, {0, 0, 0, 0, 0, 255}) + encodeImage(5, 2, 3, 255, {0, 0, 0, 0, 0, 255}));
}

TEST(Frames, OverlayAndFramesOnStandardInput) {
    Fixture f = makeFixture();
    const std::vector<std::string> frames = mixedFrames();
    ToolResult fromFile = runTool({"-frames", "-align", "CENTER", f.overlay}, joined(frames));
    // The overlay comes first in the shared stream, with the frames right behind its last byte.
    // Any input read ahead while loading the overlay has to remain available to the frame reader,
    // or the output would differ from the run with the overlay in a file.
    ToolResult fromStdin = runTool({"-frames", "-align", "CENTER", "-", "-"}, readFile(f.overlay) + joined(frames));
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
    EXPECT_EQ(fromStdin.out, fromFile.out);
}

// What may follow two good frames, and what the run then says. An error names
// the frame where the fault lies; the two frames before it are written whole.
TEST(Frames, EndOfStream) {
    Fixture f = makeFixture();
    const std::vector<std::string> good = {patterned(6, 5, 4, 255, 1), patterned(3, 4, 2, 300, 2)};
    const std::string goodOut = singleRuns({}, f.overlay, good);
    // Raw at maxval 255 with 4 columns, so a row is 12 bytes. Cutting one byte leaves row 3 short;
    // cutting 12 * 2 leaves row 1 alone, and the fault is in row 2.
    const std::string next = patterned(6, 4, 3, 255, 3);
    struct Case {
        std::string tail;
        std::string err;  // "" for success
    };
    // Nothing or whitespace alone after a frame ends the stream with success; any other byte
    // starts frame 3 and is judged as an image. The s suffix on one tail keeps its NUL byte, which
    // a plain literal would lose on conversion to std::string.
    const std::vector<Case> cases = {
        {"", ""},
        {"\n", ""},
        {" \t\r\n\f\v\n\n", ""},
        {"\n# a comment is not whitespace\n",
         "inlayer: frame 3: standard input: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image\n"},
        {"x", "inlayer: frame 3: standard input: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image\n"},
        {"\n\0"s, "inlayer: frame 3: standard input: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image\n"},
        {"P", "inlayer: frame 3: standard input: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image\n"},
        {"P6\n4", "inlayer: frame 3: standard input: premature end of file in the header, reading the height\n"},
        {"P6\n4 3\n0\n", "inlayer: frame 3: standard input: the maxval is 0; it must be 1 to 65535\n"},
        {next.substr(0, next.size() - 1),
         "inlayer: frame 3: standard input: premature end of file in row 3 of 3\n"},
        {next.substr(0, next.size() - 12 * 2),
         "inlayer: frame 3: standard input: premature end of file in row 2 of 3\n"},
        {encodeImage(2, 2, 1, 3, {1, 4}),
         "inlayer: frame 3: standard input: sample value 4 in row 1, column 2 is greater than the maxval 3\n"},
    };
    for (const Case& c : cases) {
        ToolResult r = runTool({"-frames", f.overlay}, joined(good) + c.tail);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.tail;
        EXPECT_EQ(r.err, c.err) << c.tail;
        // Whatever follows, the frames before it come out whole.
        EXPECT_EQ(r.out.substr(0, goodOut.size()), goodOut) << c.tail;
        // After a fault only the leading part is compared, which leaves open whether some of frame
        // 3 was written. On success nothing may follow the two results.
        if (c.err.empty()) {
            EXPECT_EQ(r.out, goodOut) << c.tail;
        }
    }
}

// Frame 2 is the lowest number a message can carry, since faults in the first image are reported
// without one.
TEST(Frames, FaultInSecondFrameIsNamed) {
    Fixture f = makeFixture();
    ToolResult r = runTool({"-frames", f.overlay}, patterned(6, 5, 4, 255, 1) + "P8\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "inlayer: frame 2: standard input: bad magic number: not a PBM, PGM, PPM, PAM, PNG, JPEG, WebP, TIFF, HEIC or AVIF image\n");
}

TEST(Frames, FirstFrameFaultsReadAsWithoutFrames) {
    // Messages about the first image carry no frame number, as without the
    // option.
    Fixture f = makeFixture();
    std::string image = patterned(6, 5, 4, 255, 1);
    // Empty and blank input are errors here, although the same bytes after a good frame end the
    // stream normally: at least one image is required.
    for (const std::string& input : {std::string(), std::string("\n\n"), image.substr(0, image.size() - 1),
                                     std::string("P9\n")}) {
        ToolResult with = runTool({"-frames", f.overlay}, input);
        ToolResult without = runTool({f.overlay}, input);
        EXPECT_EQ(with.status, 1);
        EXPECT_EQ(with.err, without.err);
        // This searches the whole message, so a file name containing "frame" would fail it too;
        // the image therefore comes from standard input.
        EXPECT_EQ(with.err.find("frame"), std::string::npos) << with.err;
    }
}

TEST(Frames, TruncatedLastFrameLeavesOutputFileUntouched) {
    Fixture f = makeFixture();
    // A directory apart from the fixture's, so that the entry count below sees the output file and
    // any leftovers, but not the overlay, mask or input.
    std::string outDir = makeTempDir();
    std::string outPath = outDir + "/out.ppm";
    writeFile(outPath, "old contents");
    std::vector<std::string> frames = mixedFrames();
    std::string input = joined(frames);
    // The last frame is a raw 5x4 with 15 bytes a row, so losing one byte leaves 14 for row 4. The
    // seven frames before it are complete.
    input.resize(input.size() - 1);
    std::string inPath = f.dir + "/frames.pnm";
    writeFile(inPath, input);
    ToolResult r = runTool({"-frames", f.overlay, inPath, outPath});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "inlayer: frame 8: " + inPath + ": premature end of file in row 4 of 4\n");
    // A named output file is all or nothing, unlike standard output in EndOfStream, where the good
    // frames come out before the error.
    EXPECT_EQ(readFile(outPath), "old contents");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(outDir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";

    // The whole stream replaces it with every frame.
    writeFile(inPath, joined(frames));
    ToolResult ok = runTool({"-frames", f.overlay, inPath, outPath});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(readFile(outPath), singleRuns({}, f.overlay, frames));
}

TEST(Frames, SingleImageSameAsWithoutTheOption) {
    Fixture f = makeFixture();
    struct Case {
        std::vector<std::string> args;  // without -frames
        std::string input;
    };
    // Besides ordinary images these cover whitespace after the image, overlay and image sharing
    // standard input, and images with no columns or no rows, for which patterned produces no
    // samples.
    const std::vector<Case> cases = {
        {{f.overlay}, patterned(6, 5, 4, 255, 1)},
        {{f.overlay}, patterned(3, 4, 4, 15, 2) + "\n \n"},
        {{"-align", "RIGHT", "-valign", "MIDDLE", f.overlay}, patterned(1, 7, 3, 1, 3)},
        {{"-alpha", f.alpha, "-invert", "-xoff", "2", f.overlay}, patterned(5, 6, 6, 65535, 4)},
        {{"-opacity", "0.5", "-", "-"}, readFile(f.overlay) + patterned(2, 4, 3, 60, 5)},
        {{f.overlay}, patterned(6, 0, 3, 255, 6)},
        {{f.overlay}, patterned(5, 3, 0, 255, 7)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> withArgs = c.args;
        withArgs.insert(withArgs.begin(), "-frames");
        ToolResult with = runTool(withArgs, c.input);
        ToolResult without = runTool(c.args, c.input);
        // Without this check, two runs failing in the same way would pass as equal.
        EXPECT_EQ(without.status, 0) << without.err;
        EXPECT_EQ(with.status, without.status);
        EXPECT_EQ(with.err, without.err);
        EXPECT_EQ(with.out, without.out);
    }
}

// Reads from fd until want bytes have come or 20 seconds pass without any.
std::string readWithTimeout(int fd, std::size_t want) {
    std::string got;
    char buffer[65536];
    while (got.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 20 seconds start anew with each pass, so a slow but steady writer is never cut off.
        // A timeout or a poll error ends the wait, and the caller gets what came so far.
        int ready = ::poll(&p, 1, 20000);
        if (ready <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // One read may bring more than was still wanted; the surplus is kept, so the result can be
        // longer than want.
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(Frames, EachFrameReachesAPipeBeforeTheNextIsRead) {
    // A video encoder downstream must see a frame while the next is still on
    // its way: the first result has to arrive with the input still open.
    Fixture f = makeFixture();
    // The raster is 3600 bytes a frame, which with its header fits in a default Linux pipe. The
    // writes below can therefore finish whole even before the tool starts reading.
    const std::vector<std::string> frames = {patterned(6, 40, 30, 255, 1), patterned(6, 40, 30, 255, 2)};
    const std::string expected = singleRuns({}, f.overlay, frames);
    const std::string firstOut = singleRuns({}, f.overlay, {frames[0]});

    int toTool[2], fromTool[2];
    ASSERT_EQ(::pipe(toTool), 0);
    ASSERT_EQ(::pipe(fromTool), 0);
    ::signal(SIGPIPE, SIG_IGN);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must close its copy of toTool[1], or the tool would hold its own input open and
    // never see the end. Reaching _exit means execl failed; it leaves without running the test
    // program's exit handlers, and status 127 fails the check at the end.
    if (pid == 0) {
        ::dup2(toTool[0], 0);
        ::dup2(fromTool[1], 1);
        ::close(toTool[0]);
        ::close(toTool[1]);
        ::close(fromTool[0]);
        ::close(fromTool[1]);
        ::execl(INLAYER_BINARY, "inlayer", "-frames", f.overlay.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toTool[0]);
    ::close(fromTool[1]);
    // With SIGPIPE ignored, a tool that has already died makes this write return -1 and fail the
    // assertion instead of killing the test program.
    ASSERT_EQ(::write(toTool[1], frames[0].data(), frames[0].size()), static_cast<ssize_t>(frames[0].size()));
    std::string first = readWithTimeout(fromTool[0], firstOut.size());
    EXPECT_EQ(first, firstOut) << "the first frame did not arrive while the input was open";
    ASSERT_EQ(::write(toTool[1], frames[1].data(), frames[1].size()), static_cast<ssize_t>(frames[1].size()));
    ::close(toTool[1]);
    // Asking for one byte more than expected keeps the loop reading until end of file, so surplus
    // output is noticed instead of being left in the pipe.
    std::string rest = readWithTimeout(fromTool[0], expected.size() - first.size() + 1);
    ::close(fromTool[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(first + rest, expected);
}

struct PpmFrame {
    int cols = 0, rows = 0;
    std::string pixels;  // rgb, one byte a sample
};

// Splits a stream of raw PPM images of maxval 255 as ffmpeg writes them.
std::vector<PpmFrame> splitPpmStream(const std::string& s) {
    std::vector<PpmFrame> frames;
    std::size_t pos = 0;
    while (pos < s.size()) {
        PpmFrame f;
        int maxval = 0, used = 0;
        // %n stores the characters consumed and is not counted in the result, hence 3. For "P6\n64
        // 48\n255\n" used is 12, and one more byte, the single whitespace after the maxval, leads
        // to the pixels at 13. Matching that whitespace in the format could swallow pixel bytes of
        // the same value.
        if (std::sscanf(s.c_str() + pos, "P6 %d %d %d%n", &f.cols, &f.rows, &maxval, &used) != 3 || maxval != 255)
            break;
        pos += static_cast<std::size_t>(used) + 1;
        std::size_t n = static_cast<std::size_t>(f.cols) * f.rows * 3;
        if (pos + n > s.size()) break;
        f.pixels = s.substr(pos, n);
        pos += n;
        frames.push_back(f);
    }
    return frames;
}

TEST(Frames, RoundTripThroughFfmpeg) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    std::string dir = makeTempDir();
    // An opaque 8x6 watermark of one colour at the bottom right of 64x48
    // frames, encoded losslessly so that every pixel can be checked.
    std::vector<unsigned> logo;
    for (int i = 0; i < 8 * 6; ++i) logo.insert(logo.end(), {250, 10, 20});
    writeFile(dir + "/logo.ppm", encodeImage(6, 8, 6, 255, logo));
    // The script runs this command twice, once into source.ppm and once into the tool, so the
    // check relies on testsrc giving the same frames both times.
    const std::string source = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 7 "
                               "-f image2pipe -vcodec ppm";
    // With pipefail a failure in any stage of the pipeline fails the script, not just one in the
    // last.
    writeFile(dir + "/run.sh",
              "set -euo pipefail\n"
              "cd \"$1\"\n" +
                  source + " source.ppm\n" + source + " - | \"$2\" -frames -align RIGHT -valign BOTTOM logo.ppm |\n"
                  "  ffmpeg -v error -f image2pipe -vcodec ppm -i - -c:v ffv1 out.mkv\n"
                  "ffmpeg -nostdin -v error -i out.mkv -f image2pipe -vcodec ppm decoded.ppm\n");
    // The script changes to its first argument before running the second, so the binary's path
    // must be absolute. The shell splits this line at blanks, so neither path may contain one.
    std::string command = "bash " + dir + "/run.sh " + dir + " " + INLAYER_BINARY;
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::vector<PpmFrame> source7 = splitPpmStream(readFile(dir + "/source.ppm"));
    std::vector<PpmFrame> decoded = splitPpmStream(readFile(dir + "/decoded.ppm"));
    // The counts are asserted because the loop indexes source7 by the position in decoded.
    ASSERT_EQ(source7.size(), 7u);
    ASSERT_EQ(decoded.size(), 7u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        ASSERT_EQ(decoded[i].cols, 64);
        ASSERT_EQ(decoded[i].rows, 48);
        for (int r = 0; r < 48; ++r)
            for (int c = 0; c < 64; ++c) {
                std::size_t at = (static_cast<std::size_t>(r) * 64 + c) * 3;
                std::string got = decoded[i].pixels.substr(at, 3);
                // The logo starts at column 64 - 8 = 56 and row 48 - 6 = 42. Its first pixel is at
                // byte (42 * 64 + 56) * 3 = 8232, and the wanted bytes fa 0a 14 are 250, 10, 20.
                bool covered = c >= 56 && r >= 42;
                std::string want = covered ? std::string("\xfa\x0a\x14") : source7[i].pixels.substr(at, 3);
                ASSERT_EQ(got, want) << "frame " << i + 1 << ", row " << r << ", column " << c;
            }
    }
}

}  // namespace
