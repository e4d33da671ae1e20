// batch_test.cpp: many photos in one run (-outdir, -suffix): each output is
// the single run's byte for byte, a failure is named and the rest go on, a
// walked folder's non-images are left out, the inputs are never touched,
// and a batch that would lose a file is refused with nothing written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exif_bytes.h"
#include "imagelib/image.h"
#include "tool/batch_report.h"
#include "tool_runner.h"

namespace {

// Every file below dir (its path below dir, and its bytes); folders as
// "name/" with no bytes, so that an empty folder made counts too.
void snapshot(const std::string& dir, const std::string& below, std::map<std::string, std::string>* files) {
    for (const std::string& name : listDir(dir)) {
        const std::string path = dir + "/" + name, key = below + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*files)[key + "/"] = "";
            snapshot(path, key + "/", files);
        } else {
            (*files)[key] = S_ISLNK(st.st_mode) ? "link" : readFile(path);
        }
    }
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    snapshot(dir, "", &files);
    return files;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A gradient photo of 64x48, distinct in every pixel so that a misplaced
// overlay shows.
std::string photoPpm(unsigned seed) {
    std::vector<unsigned> samples;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) samples.push_back((x * 3 + y * 5 + c * 40 + seed * 17) % 256);
    return encodeImage(6, 64, 48, 255, samples);
}

// A logo of 12x8 with an alpha channel, as a PAM: its edge half
// transparent, so that blending is exercised.
std::string logoPam() {
    std::string pam = "P7\nWIDTH 12\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool edge = x == 0 || y == 0 || x == 11 || y == 7;
            pam += static_cast<char>(200);
            pam += static_cast<char>(x * 20);
            pam += static_cast<char>(y * 30);
            pam += static_cast<char>(edge ? 128 : 255);
        }
    return pam;
}

// Writes a photo in the container its name asks for, through a single run
// of the tool with a fully transparent overlay.
void writePhoto(const std::string& dir, const std::string& name, unsigned seed) {
    const std::string ppm = dir + "/.source.ppm", clear = dir + "/.clear.pam";
    writeFile(ppm, photoPpm(seed));
    writeFile(clear, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + std::string(4, '\0'));
    const ToolResult r = runTool({clear, ppm, dir + "/" + name});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    ::unlink(ppm.c_str());
    ::unlink(clear.c_str());
}

// The options every batch here marks with: sizes and margins relative to
// each photo, so that each is fitted on its own.
const std::vector<std::string> MARK = {"-width", "30%", "-align", "RIGHT", "-valign", "BOTTOM", "-margin", "5%"};

std::vector<std::string> withMark(std::vector<std::string> args) {
    args.insert(args.begin(), MARK.begin(), MARK.end());
    return args;
}

// The tree every mixed batch runs on: one photo per container this build
// reads and writes, a subfolder, a broken JPEG and a text file.
struct MixedTree {
    std::string dir, in, logo;
    std::vector<std::string> photos;  // below in: those that are marked
};

MixedTree makeMixedTree() {
    MixedTree t;
    t.dir = makeTempDir();
    t.in = t.dir + "/in";
    t.logo = t.dir + "/logo.pam";
    ::mkdir(t.in.c_str(), 0777);
    ::mkdir((t.in + "/Sub Folder").c_str(), 0777);
    writeFile(t.logo, logoPam());
    t.photos = {"Anna's party.JPG", "b.png", "Sub Folder/e.ppm"};
#if INLAYER_TEST_WEBP
    t.photos.push_back("c.webp");
#endif
#if INLAYER_TEST_HEIF
    t.photos.push_back("Sub Folder/d.heic");
#endif
    unsigned seed = 1;
    for (const std::string& photo : t.photos) writePhoto(t.in, photo, seed++);
    const std::string jpeg = readFile(t.in + "/Anna's party.JPG");
    writeFile(t.in + "/broken.jpg", jpeg.substr(0, jpeg.size() / 2));
    writeFile(t.in + "/notes.txt", "not an image\n");
    return t;
}

struct BatchMode {
    const char* name;
    bool outdir;  // -outdir DIR; otherwise -suffix _wm beside each photo
};

class MixedBatch : public ::testing::TestWithParam<BatchMode> {};

TEST_P(MixedBatch, EachOutputIsTheSingleRunsAndTheBrokenPhotoIsNamed) {
    const BatchMode mode = GetParam();
    const MixedTree t = makeMixedTree();
    const std::map<std::string, std::string> before = snapshot(t.in);
    const std::string out = t.dir + "/Marked Out";
    std::vector<std::string> args;
    if (mode.outdir)
        args = {"-outdir", out};
    else
        args = {"-suffix", "_wm"};
    // The folder walked, and a text file named: the first leaves it out,
    // the second is a failure.
    for (const std::string& a : {t.logo, t.in, t.in + "/notes.txt"}) args.push_back(a);
    if (!mode.outdir) args.pop_back();  // beside its input, its output would be notes_wm.txt: named only once
    const ToolResult r = runTool(withMark(args));
    EXPECT_EQ(r.status, 1) << r.err;

    const std::vector<std::string> lines = linesOf(r.err);
    const int failures = mode.outdir ? 2 : 1;
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(failures + 1)) << r.err;
    EXPECT_EQ(lines.back(),
              "inlayer: " + std::to_string(t.photos.size()) + " written, " + std::to_string(failures) + " failed");
    const std::string broken = "inlayer: " + t.in + "/broken.jpg: ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(broken, 0) == 0; }),
              1)
        << r.err;
    if (mode.outdir) {
        const std::string notes = "inlayer: " + t.in + "/notes.txt: ";
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(notes, 0) == 0; }), 1)
            << r.err;
    }
    // Nothing of a progress line when standard error is no terminal.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);

    // Every photo's result, and nothing more: no result for the broken one
    // (its temporary file removed) nor for the text file.
    std::map<std::string, std::string> results;
    if (mode.outdir) {
        results = snapshot(out);
        EXPECT_EQ(snapshot(t.in), before);
    } else {
        for (const auto& [name, bytes] : snapshot(t.in)) {
            const auto original = before.find(name);
            if (original == before.end())
                results[name] = bytes;
            else
                EXPECT_EQ(bytes, original->second) << name << " was changed";
        }
    }
    std::vector<std::string> expected;
    for (const std::string& photo : t.photos) {
        std::string name = photo;
        if (!mode.outdir) name.insert(name.rfind('.'), "_wm");
        expected.push_back(name);
        const std::string single = t.dir + "/single" + name.substr(name.rfind('.'));
        const ToolResult s = runTool(withMark({t.logo, t.in + "/" + photo, single}));
        ASSERT_EQ(s.status, 0) << s.err;
        ASSERT_TRUE(results.count(name)) << name;
        EXPECT_TRUE(results[name] == readFile(single)) << name << " differs from the single run's output";
    }
    if (mode.outdir) expected.push_back("Sub Folder/");
    std::vector<std::string> got;
    for (const auto& entry : results) got.push_back(entry.first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, MixedBatch, ::testing::Values(BatchMode{"outdir", true}, BatchMode{"suffix", false}),
                         [](const ::testing::TestParamInfo<BatchMode>& info) { return info.param.name; });

// A second -suffix run over the same folder leaves the results out, and
// -jobs changes nothing in what is written.
TEST(Batch, JobsChangeNothingAndResultsAreNotMarkedAgain) {
    const std::string dir = makeTempDir();
    const std::string logo = dir + "/logo.pam", in = dir + "/in";
    writeFile(logo, logoPam());
    ::mkdir(in.c_str(), 0777);
    for (unsigned i = 0; i < 7; ++i) writePhoto(in, "p" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"), i);
    std::map<std::string, std::string> outputs[2];
    const char* jobs[2] = {"1", "3"};
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir + "/out" + jobs[i];
        const ToolResult r = runTool(withMark({"-jobs", jobs[i], "-outdir", out, logo, in}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "inlayer: 7 written, 0 failed\n");
        outputs[i] = snapshot(out);
    }
    EXPECT_EQ(outputs[0].size(), 7u);
    EXPECT_TRUE(outputs[0] == outputs[1]);

    for (int run = 0; run < 2; ++run) {
        const ToolResult r = runTool(withMark({"-suffix", "_wm", logo, in}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "inlayer: 7 written, 0 failed\n") << "run " << run;
    }
    EXPECT_EQ(listDir(in).size(), 14u);
}

// The overlay is fitted once for each size and orientation: photos of one
// stored size in several EXIF orientations, and of another size, each come
// out as their single runs do.
TEST(Batch, EachSizeAndOrientationIsFittedAsItsSingleRun) {
    const std::string dir = makeTempDir();
    const std::string logo = dir + "/logo.pam", in = dir + "/in", out = dir + "/out";
    writeFile(logo, logoPam());
    ::mkdir(in.c_str(), 0777);
    writePhoto(dir, "upright.jpg", 3);
    const std::string jpeg = readFile(dir + "/upright.jpg");
    const int orientations[] = {1, 6, 3, 8, 6, 1};
    for (std::size_t i = 0; i < sizeof orientations / sizeof orientations[0]; ++i) {
        const std::string exif = std::string("Exif\0\0", 6) + exifWithOrientation(orientations[i]);
        const std::size_t length = exif.size() + 2;
        std::string photo = jpeg;
        photo.insert(
            2, std::string{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + exif);
        writeFile(in + "/p" + std::to_string(i) + ".jpg", photo);
    }
    writeFile(in + "/tall.ppm", encodeImage(6, 30, 50, 255, std::vector<unsigned>(30 * 50 * 3, 90)));
    const std::vector<std::string> place = {"-width", "40%", "-align", "LEFT", "-valign", "TOP", "-margin", "2"};
    std::vector<std::string> args = place;
    for (const std::string& a : {std::string("-jobs"), std::string("2"), std::string("-outdir"), out, logo, in})
        args.push_back(a);
    const ToolResult r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = listDir(in);
    EXPECT_EQ(names.size(), 7u);
    for (const std::string& name : names) {
        std::vector<std::string> single = place;
        for (const std::string& a : {logo, in + "/" + name, dir + "/single-" + name}) single.push_back(a);
        const ToolResult s = runTool(single);
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_TRUE(readFile(out + "/" + name) == readFile(dir + "/single-" + name)) << name;
    }
}

// A photo's header is read ahead of its run quietly: what cannot be read
// says false, prints nothing and ends nothing, and the next file is read as
// ever.
TEST(Batch, ProbingAPhotoFailsQuietly) {
    const std::string dir = makeTempDir();
    writePhoto(dir, "photo.jpg", 4);
    writePhoto(dir, "photo.png", 5);
    const std::string jpeg = readFile(dir + "/photo.jpg");
    const std::string exif = std::string("Exif\0\0", 6) + exifWithOrientation(6);
    const std::size_t length = exif.size() + 2;
    writeFile(dir + "/turned.jpg", jpeg.substr(0, 2) +
                                       std::string{'\xFF', '\xE1', static_cast<char>(length >> 8),
                                                   static_cast<char>(length & 0xFF)} +
                                       exif + jpeg.substr(2));
    writeFile(dir + "/cut.jpg", jpeg.substr(0, 20));
    writeFile(dir + "/notes.txt", "not an image\n");
    const struct {
        const char* name;
        bool read;
        int container;
        bool exif;
    } cases[] = {
        {"cut.jpg", false, 0, false},   {"photo.jpg", true, IMAGE_CONTAINER_JPEG, false},
        {"notes.txt", false, 0, false}, {"turned.jpg", true, IMAGE_CONTAINER_JPEG, true},
        {"missing.jpg", false, 0, false}, {"photo.png", true, IMAGE_CONTAINER_PNG, false},
    };
    for (const auto& c : cases) {
        image_header header;
        image_metadata metadata;
        ::testing::internal::CaptureStderr();
        const bool read = image_probe((dir + "/" + c.name).c_str(), &header, &metadata);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_EQ(read, c.read) << c.name;
        if (!read) continue;
        EXPECT_EQ(header.container, c.container) << c.name;
        EXPECT_EQ(header.cols, 64) << c.name;
        EXPECT_EQ(header.rows, 48) << c.name;
        EXPECT_EQ(metadata.exif.empty(), !c.exif) << c.name;
    }
}

// What a batch refuses before it reads a photo: each case one line naming
// the output, and not a file or folder made or changed.
struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch folder
    const char* says;               // part of the one line
    void (*prepare)(const std::string& dir);
};

void noPreparation(const std::string&) {}

std::vector<Refusal> refusals() {
    return {
        {"output is its input",
         {"-suffix", "", "@/logo.png", "@/in"},
         "the output would replace the input",
         noPreparation},
        {"outdir is the photos' folder",
         {"-outdir", "@/in", "@/logo.png", "@/in/p.jpg"},
         "the output would replace the input",
         noPreparation},
        {"output a hard link to an input",
         {"-outdir", "@/out", "@/logo.png", "@/in/p.jpg"},
         "the output would replace the input",
         [](const std::string& dir) {
             ::mkdir((dir + "/out").c_str(), 0777);
             ASSERT_EQ(::link((dir + "/in/p.jpg").c_str(), (dir + "/out/p.jpg").c_str()), 0);
         }},
        {"output a symbolic link to an input",
         {"-outdir", "@/out", "@/logo.png", "@/in/q.png"},
         "the output would replace the input",
         [](const std::string& dir) {
             ::mkdir((dir + "/out").c_str(), 0777);
             ASSERT_EQ(::symlink("../in/q.png", (dir + "/out/q.png").c_str()), 0);
         }},
        {"output is the overlay",
         {"-outdir", "@", "@/logo.png", "@/in/logo.png"},
         "the output is the overlay image",
         [](const std::string& dir) { writeFile(dir + "/in/logo.png", readFile(dir + "/in/q.png")); }},
        {"output is the alpha map",
         {"-alpha", "@/alpha.pgm", "-outdir", "@", "@/logo.png", "@/in/alpha.pgm"},
         "the output is the alpha map",
         [](const std::string& dir) { writeFile(dir + "/in/alpha.pgm", readFile(dir + "/alpha.pgm")); }},
        {"two photos, one output",
         {"-outdir", "@/out", "@/logo.png", "@/in/p.jpg", "@/in/sub/p.jpg"},
         "the results of both",
         [](const std::string& dir) {
             ::mkdir((dir + "/in/sub").c_str(), 0777);
             writeFile(dir + "/in/sub/p.jpg", readFile(dir + "/in/p.jpg"));
         }},
        {"two photos, one output by -format",
         {"-format", "png", "-outdir", "@/out", "@/logo.png", "@/in"},
         "the results of both",
         [](const std::string& dir) { writeFile(dir + "/in/p.jpeg", readFile(dir + "/in/p.jpg")); }},
        {"one photo named twice",
         {"-suffix", "_wm", "@/logo.png", "@/in/p.jpg", "@/in/p.jpg"},
         "the results of both",
         noPreparation},
        {"an output of a format never written",
         {"-outdir", "@/out", "@/logo.png", "@/in"},
         "cannot write GIF images",
         [](const std::string& dir) { writeFile(dir + "/in/r.gif", readFile(dir + "/in/q.png")); }},
        {"-format of a format never written",
         {"-format", "gif", "-outdir", "@/out", "@/logo.png", "@/in"},
         "Invalid value for format option",
         noPreparation},
        {"standard input as a photo",
         {"-outdir", "@/out", "@/logo.png", "-"},
         "-: a batch reads its photos from files",
         noPreparation},
        {"outdir is a file", {"-outdir", "@/in/p.jpg", "@/logo.png", "@/in/q.png"}, "is not a folder", noPreparation},
    };
}

TEST(Batch, RefusesBeforeAnyWorkAndWritesNothing) {
    for (const Refusal& c : refusals()) {
        const std::string dir = makeTempDir();
        ::mkdir((dir + "/in").c_str(), 0777);
        writePhoto(dir, "logo.png", 9);
        writeFile(dir + "/alpha.pgm", encodeImage(5, 64, 48, 255, std::vector<unsigned>(64 * 48, 100)));
        writePhoto(dir + "/in", "p.jpg", 1);
        writePhoto(dir + "/in", "q.png", 2);
        c.prepare(dir);
        const std::map<std::string, std::string> before = snapshot(dir);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (a[0] == '@') a = dir + a.substr(1);
            args.push_back(a);
        }
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("inlayer: ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(snapshot(dir) == before) << c.name << ": a file was made or changed";
    }
}

TEST(Batch, BatchOptionsOutsideABatchAreRefused) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/o.ppm", photoPpm(1));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-format", "png", "@/o.ppm", "@/o.ppm", "@/x.png"},
         "inlayer: You can't specify format without the outdir or suffix option\n"},
        {{"-jobs", "2", "@/o.ppm", "@/o.ppm", "@/x.png"},
         "inlayer: You can't specify jobs without the outdir or suffix option\n"},
        {{"-jobs", "0", "-outdir", "@/out", "@/o.ppm", "@/o.ppm"},
         "inlayer: Invalid value for jobs option: 0.  It must be 1 to 256.\n"},
        {{"-outdir", "@/out", "@/o.ppm"},
         "inlayer: Need at least one input after the overlay image: with -outdir, the arguments are the overlay "
         "image and the images (or folders of them) to mark\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (std::string a : c.args) args.push_back(a[0] == '@' ? dir + a.substr(1) : a);
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"o.ppm"});
}

// A photo's failure is reported under its name even when the single run's
// message names only the overlay; the batch goes on to the next photo.
TEST(Batch, AFailureNamesItsPhoto) {
    const std::string dir = makeTempDir();
    writeFile(dir + "/logo.pam", logoPam());
    writePhoto(dir, "big.png", 1);
    writeFile(dir + "/small.ppm", encodeImage(6, 8, 6, 255, std::vector<unsigned>(8 * 6 * 3, 50)));
    // -width 2000% of the photo 8 pixels wide is a logo of 160, within
    // -ramlimit 1; of the one 64 pixels wide, 1280: more than 1 MiB.
    const ToolResult r = runTool({"-ramlimit", "1", "-width", "2000%", "-outdir", dir + "/out", dir + "/logo.pam",
                                  dir + "/big.png", dir + "/small.ppm"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("inlayer: " + dir + "/big.png: " + dir + "/logo.pam: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "inlayer: 1 written, 1 failed");
    EXPECT_EQ(listDir(dir + "/out"), std::vector<std::string>{"small.ppm"});
}

// The progress line's text: a rate and the time left once a photo is done.
TEST(Batch, ProgressTextCountsRateAndTimeLeft) {
    const struct {
        std::size_t done, total;
        double seconds;
        const char* text;
    } cases[] = {
        {0, 200, 0.5, "inlayer: 0/200 photos"},
        {50, 200, 10, "inlayer: 50/200 photos, 5.0/s, 0:30 left"},
        {1, 10000, 2, "inlayer: 1/10000 photos, 0.5/s, 5:33:18 left"},
        {200, 200, 40, "inlayer: 200/200 photos, 5.0/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(progressText(c.done, c.total, c.seconds), c.text);
}

}  // namespace
