// hostile_inputs_test.cpp: malformed, truncated, oversized and otherwise
// hostile inputs, files and option values through the built binary. Each must
// end the run with exactly one line "inlayer: ..." and status 1 (or, where the
// input is odd but valid, give the right image), and never leave a partial or
// temporary file behind or change an existing output.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "exif_bytes.h"
#include "png_io.h"
#include "tool_runner.h"

namespace {

// What the output file holds before each run; a failed run must leave it so.
const std::string PREVIOUS_OUTPUT = "P5\n1 1\n255\n*";

const std::string OVERLAY = encodeImage(5, 2, 1, 255, {200, 201});
const std::string UNDERLYING = encodeImage(5, 3, 2, 255, {1, 2, 3, 4, 5, 6});
const std::string PASTED = encodeImage(5, 3, 2, 255, {200, 201, 3, 4, 5, 6});

struct HostileCase {
    const char* name;
    // Arguments; "@" starts a file name in the case's directory, "@out" is
    // the output (which exists beforehand, holding PREVIOUS_OUTPUT).
    std::vector<std::string> args;
    // Files of the case's directory, by name.
    std::map<std::string, std::string> files;
    // Expected output image; empty: the run must fail.
    std::string expected;
    // Part of the expected message (failures only); may be empty.
    std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// The usual arguments: the overlay and the underlying image from the case's
// files "over" and "under", output to "@out".
std::vector<std::string> withFiles(std::vector<std::string> options) {
    options.insert(options.end(), {"@over", "@under", "@out"});
    return options;
}

// An underlying image given as bytes, with the valid overlay.
HostileCase underlying(const char* name, const std::string& bytes, const std::string& message) {
    return {name, withFiles({}), {{"over", OVERLAY}, {"under", bytes}}, "", message};
}

// An overlay given as bytes, with the valid underlying image.
HostileCase overlay(const char* name, const std::string& bytes, const std::string& message) {
    return {name, withFiles({}), {{"over", bytes}, {"under", UNDERLYING}}, "", message};
}

// A bad option value, with valid images.
HostileCase badOption(const char* name, std::vector<std::string> options, const std::string& message) {
    return {name, withFiles(std::move(options)), {{"over", OVERLAY}, {"under", UNDERLYING}}, "", message};
}

// Valid images and options that must give the expected image.
HostileCase valid(const char* name, std::vector<std::string> options, const std::string& expected) {
    return {name, withFiles(std::move(options)), {{"over", OVERLAY}, {"under", UNDERLYING}}, expected, ""};
}

// A PAM image: "P7", the header lines given, ENDHDR, then the raster.
std::string pam(const std::string& lines, const std::string& raster) {
    return "P7\n" + lines + "ENDHDR\n" + raster;
}

// The underlying image as a grey PNG carrying an EXIF block, in an eXIf
// chunk before the image data or after it. A damaged block is orientation
// 1: the overlay lands as on an untagged image (PASTED).
HostileCase taggedPng(const char* name, const std::string& exif, const std::string& expected = PASTED,
                      bool afterData = false) {
    PngPicture picture;
    picture.cols = 3;
    picture.rows = 2;
    picture.samples = {1, 2, 3, 4, 5, 6};
    std::string png = pngFile(picture, afterData ? "" : pngChunk("eXIf", exif));
    if (afterData) png.insert(png.size() - PNG_IEND.size(), pngChunk("eXIf", exif));
    return {name, withFiles({}), {{"over", OVERLAY}, {"under", png}}, expected, ""};
}

// The EXIF cases: damaged blocks in both byte orders, and, to show that
// the tag is read at all, orientation 3 (turned half round), which puts
// the overlay turned into the stored image's bottom-right corner.
std::vector<HostileCase> exifCases() {
    const ExifEntry six = {0x0112, 3, 1, 6};
    const std::string turned = encodeImage(5, 3, 2, 255, {1, 2, 3, 4, 201, 200});
    return {
        taggedPng("exif_orientation_3", exifWithOrientation(3, true), turned),
        taggedPng("exif_orientation_3_after_the_image_data", exifWithOrientation(3), turned, true),
        taggedPng("exif_empty", ""),
        taggedPng("exif_header_truncated", exifWithOrientation(6).substr(0, 5)),
        taggedPng("exif_ifd_truncated", exifBlock(false, {{0x010F, 2, 6, 0x40}, six}).substr(0, 30)),
        taggedPng("exif_ifd_offset_out_of_range", exifBlock(true, {six}, 0xFFFFFFF0)),
        taggedPng("exif_ifd_offset_into_the_header", exifBlock(false, {six}, 4)),
        taggedPng("exif_next_ifd_loops", exifBlock(true, {{0x0100, 3, 1, 6}}, 8, -1, 8)),
        taggedPng("exif_entry_count_65535", exifBlock(false, {{0x0100, 3, 1, 6}}, 8, 65535)),
        taggedPng("exif_huge_value_count", exifBlock(true, {{0x0112, 3, 0x7FFFFFFF, 6}})),
        taggedPng("exif_orientation_as_long", exifBlock(false, {{0x0112, 4, 1, 6}})),
        taggedPng("exif_orientation_0", exifWithOrientation(0, true)),
        taggedPng("exif_orientation_9", exifWithOrientation(9)),
        taggedPng("exif_with_the_jpeg_prefix_left_in", std::string("Exif\0\0MM\0*\0\0\0\x08", 14)),
    };
}

std::vector<HostileCase> hostileCases() {
    const std::string pamGray3x2 = "WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n";
    const std::string pamRgba3x2 = "WIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n";
    const std::string gray3x2 = "P5\n3 2\n255\n";
    std::vector<HostileCase> cases = {
        // Header faults.
        underlying("bad_magic", "P8\n3 2\n255\n\1\2\3\4\5\6", "bad magic number"),
        underlying("not_an_image", "GIF89a", "bad magic number"),
        underlying("empty_file", "", "no image"),
        underlying("magic_only", "P5", "premature end of file"),
        underlying("missing_maxval", "P5\n3 2\n", "premature end of file"),
        underlying("field_not_a_number", "P5\n3 x\n255\n", "not a number"),
        underlying("negative_width", "P5\n-3 2\n255\n\1\2\3\4\5\6", "not a number"),
        underlying("width_over_int_max", "P5\n2147483648 2\n255\n", "too large"),
        underlying("width_of_twenty_digits", "P5\n99999999999999999999 2\n255\n", "too large"),
        underlying("maxval_0", "P5\n3 2\n0\n\0\0\0\0\0\0", "maxval"),
        underlying("maxval_65536", "P5\n3 2\n65536\n", "maxval"),
        underlying("eof_inside_comment", "P5\n3 2\n# no end", "premature end of file"),
        overlay("overlay_bad_magic", "P0\n1 1\n1\n", "bad magic number"),
        overlay("overlay_eof_in_header", "P3\n2", "premature end of file"),
        // Raster faults.
        underlying("truncated_raw_8_bit", gray3x2 + "\1\2\3\4\5", "premature end of file"),
        underlying("truncated_raw_16_bit", "P5\n3 2\n1000\n" + std::string(11, '\1'), "premature end of file"),
        underlying("truncated_raw_bitmap", "P4\n9 2\n\xff\xff\xff", "premature end of file"),
        underlying("truncated_raw_pixmap", "P6\n3 2\n255\n" + std::string(17, 'x'), "premature end of file"),
        underlying("truncated_plain", "P2\n3 2\n255\n1 2 3 4 5\n", "premature end of file"),
        underlying("truncated_plain_bitmap", "P1\n3 2\n1 0 1 0 1\n", "premature end of file"),
        underlying("plain_sample_above_maxval", "P2\n3 2\n10\n1 2 3\n4 11 6\n", "greater than the maxval"),
        underlying("raw_sample_above_maxval", "P5\n3 2\n100\n\1\2\3\4\xc8\6", "greater than the maxval"),
        underlying("raw_16_bit_above_maxval", "P5\n1 1\n1000\n\x03\xe9", "greater than the maxval"),
        underlying("plain_stray_character", "P2\n3 2\n255\n1 2 3\n4 x 6\n", "unexpected character"),
        underlying("plain_digit_then_letter", "P2\n3 2\n255\n1 2 3\n4 5a 6\n", "unexpected character"),
        underlying("plain_bitmap_digit_2", "P1\n3 2\n1 0 1\n0 2 1\n", "unexpected character"),
        overlay("overlay_truncated", "P6\n2 2\n255\n" + std::string(11, 'x'), "premature end of file"),
        // Size bombs: tiny files that claim huge images.
        underlying("bomb_int_max_square", "P5\n2147483647 2147483647\n255\n\1\2\3", "premature end of file"),
        underlying("bomb_100000_square", "P6\n100000 100000\n255\n\1\2\3", "premature end of file"),
        underlying("bomb_plain", "P1\n2147483647 2147483647\n0 1 0", "premature end of file"),
        underlying("bomb_16_bit", "P6\n2147483647 1\n65535\n\1\2\3", "premature end of file"),
        overlay("overlay_bomb_int_max_square", "P4\n2147483647 2147483647\n\xff", "premature end of file"),
        overlay("overlay_bomb_100000_square", "P5\n100000 100000\n255\n\1\2\3", "premature end of file"),
        overlay("overlay_bomb_many_rows", "P5\n1 2147483647\n255\n\1\2\3", "premature end of file"),
        // PAM header faults.
        underlying("pam_magic_not_on_its_own_line", "P7 WIDTH 3\n", "bad magic number"),
        underlying("pam_eof_in_header", "P7\nWIDTH 3\nHEIGHT 2\n", "premature end of file in the PAM header"),
        underlying("pam_eof_after_magic", "P7", "premature end of file in the PAM header"),
        underlying("pam_no_width", pam("HEIGHT 2\nDEPTH 1\nMAXVAL 255\n", "\1\2\3\4\5\6"), "has no WIDTH line"),
        underlying("pam_no_maxval", pam("WIDTH 3\nHEIGHT 2\nDEPTH 1\n", "\1\2\3\4\5\6"), "has no MAXVAL line"),
        underlying("pam_width_0", pam("WIDTH 0\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", ""), "WIDTH is 0"),
        underlying("pam_height_not_a_number", pam("WIDTH 3\nHEIGHT 2x\nDEPTH 1\nMAXVAL 255\n", ""),
                   "HEIGHT is not a number"),
        underlying("pam_negative_width", pam("WIDTH -3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", ""), "not a number"),
        underlying("pam_width_without_value", pam("WIDTH\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", ""), "no value"),
        underlying("pam_width_over_int_max", pam("WIDTH 2147483648\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", ""),
                   "too large"),
        underlying("pam_height_twice", pam("WIDTH 3\nHEIGHT 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", ""), "twice"),
        underlying("pam_maxval_0", pam("WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 0\n", ""), "MAXVAL 0 is out of range"),
        underlying("pam_maxval_65536", pam("WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 65536\n", ""),
                   "MAXVAL 65536 is out of range"),
        underlying("pam_unknown_keyword", pam(pamGray3x2 + "COLOURS 3\n", "\1\2\3\4\5\6"), "unknown keyword"),
        underlying("pam_unknown_tuple_type", pam("WIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n", ""),
                   "tuple type 'CMYK' is not supported"),
        underlying("pam_depth_does_not_fit_type", pam("WIDTH 3\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\n", ""),
                   "does not fit the tuple type RGB"),
        underlying("pam_depth_5_without_type", pam("WIDTH 3\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\n", ""),
                   "needs a TUPLTYPE"),
        underlying("pam_bitmap_maxval_255",
                   pam("WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\n", ""), "MAXVAL 1"),
        underlying("pam_endless_line", "P7\nWIDTH " + std::string(5000, '1'), "longer than"),
        // PAM raster faults.
        underlying("pam_truncated", pam(pamGray3x2, "\1\2\3\4\5"), "premature end of file in row 2 of 2"),
        underlying("pam_truncated_with_alpha", pam(pamRgba3x2, std::string(23, '\1')),
                   "premature end of file in row 2 of 2"),
        underlying("pam_alpha_above_maxval",
                   pam("WIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 100\nTUPLTYPE GRAYSCALE_ALPHA\n",
                       "\1\1\1\1\1\1\1\1\1\1\1\xc8"),
                   "sample value 200 in row 2, column 3 is greater than the maxval 100"),
        underlying("pam_16_bit_alpha_above_maxval",
                   pam("WIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 256\nTUPLTYPE GRAYSCALE_ALPHA\n", std::string("\1\0\1\1", 4)),
                   "sample value 257 in row 1, column 1 is greater than the maxval 256"),
        underlying("pam_bitmap_sample_2", pam("WIDTH 3\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n",
                                              std::string("\1\0\1\0\2\1", 6)),
                   "greater than the maxval 1"),
        overlay("overlay_pam_truncated", pam(pamRgba3x2, "\1\2\3"), "premature end of file in row 1 of 2"),
        // PAM size bombs.
        underlying("pam_bomb_int_max_square",
                   pam("WIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\n", "\1\2\3"),
                   "premature end of file"),
        underlying("pam_bomb_65500_square",
                   pam("WIDTH 65500\nHEIGHT 65500\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n", "\1\2\3"),
                   "premature end of file"),
        overlay("overlay_pam_bomb_int_max_square",
                pam("WIDTH 2147483647\nHEIGHT 2147483647\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\n", "\1\2\3"),
                "premature end of file"),
        overlay("overlay_pam_bomb_many_rows",
                pam("WIDTH 1\nHEIGHT 2147483647\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n", "\1\2\3"),
                "premature end of file"),
        // A PAM underlying image written to a name that asks for PNM.
        {"pam_underlying_to_pnm_name", withFiles({}),
         {{"over", OVERLAY}, {"under", pam(pamGray3x2, "\1\2\3\4\5\6")}}, PASTED, ""},
        // The alpha map.
        {"alpha_is_a_colour_pam", withFiles({"-alpha", "@alpha"}),
         {{"over", OVERLAY},
          {"under", UNDERLYING},
          {"alpha", pam("WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n", "\1\2\3\4\5\6")}},
         "",
         "a grey image is needed here, but this is a colour image"},
        {"alpha_is_a_pixmap", withFiles({"-alpha", "@alpha"}),
         {{"over", OVERLAY}, {"under", UNDERLYING}, {"alpha", encodeImage(6, 2, 1, 255, {1, 2, 3, 4, 5, 6})}}, "",
         "pixmap"},
        {"alpha_too_narrow", withFiles({"-alpha", "@alpha"}),
         {{"over", OVERLAY}, {"under", UNDERLYING}, {"alpha", encodeImage(5, 1, 1, 255, {9})}}, "",
         "Alpha map and overlay image are not the same size"},
        {"alpha_too_tall", withFiles({"-alpha", "@alpha"}),
         {{"over", OVERLAY}, {"under", UNDERLYING}, {"alpha", encodeImage(2, 2, 2, 255, {9, 9, 9, 9})}}, "",
         "Alpha map and overlay image are not the same size"},
        {"alpha_bomb", withFiles({"-alpha", "@alpha"}),
         {{"over", OVERLAY}, {"under", UNDERLYING}, {"alpha", "P5\n2147483647 2147483647\n255\n\1"}}, "",
         "premature end of file"},
        // Files that cannot be read or written.
        {"missing_overlay", {"@nothing", "@under", "@out"}, {{"under", UNDERLYING}}, "", "cannot open"},
        {"missing_file_named_with_line_break", {"@no\nthing", "@under", "@out"}, {{"under", UNDERLYING}}, "",
         "cannot open '"},
        {"missing_underlying", {"@over", "@nothing", "@out"}, {{"over", OVERLAY}}, "", "cannot open"},
        {"missing_alpha", withFiles({"-alpha", "@nothing"}), {{"over", OVERLAY}, {"under", UNDERLYING}}, "",
         "cannot open"},
        {"overlay_is_a_directory", {"@", "@under", "@out"}, {{"under", UNDERLYING}}, "", "directory"},
        {"underlying_is_a_directory", {"@over", "@", "@out"}, {{"over", OVERLAY}}, "", "directory"},
        {"output_is_a_directory", {"@over", "@under", "@"}, {{"over", OVERLAY}, {"under", UNDERLYING}}, "",
         "directory"},
        {"output_directory_missing", {"@over", "@under", "@missing/out.pnm"},
         {{"over", OVERLAY}, {"under", UNDERLYING}}, "", "cannot open"},
        // Extreme offsets with a real overlay: it lands nowhere.
        valid("xoff_int_min", {"-xoff", "-2147483648"}, UNDERLYING),
        valid("xoff_int_max", {"-xoff", "2147483647"}, UNDERLYING),
        valid("yoff_int_min", {"-yoff=-2147483648"}, UNDERLYING),
        valid("yoff_int_max", {"-yoff=2147483647"}, UNDERLYING),
        valid("both_offsets_extreme", {"-xoff=2147483647", "-yoff=-2147483648"}, UNDERLYING),
        valid("xoff_just_inside", {"-xoff", "2", "-yoff", "1"}, encodeImage(5, 3, 2, 255, {1, 2, 3, 4, 5, 200})),
        valid("xoff_just_outside_left", {"-xoff", "-1"}, encodeImage(5, 3, 2, 255, {201, 2, 3, 4, 5, 6})),
        // Odd but valid.
        valid("opacity_0", {"-opacity", "0"}, UNDERLYING),
        valid("opacity_underflows_to_0", {"-opacity", "1e-50"}, UNDERLYING),
        valid("xoff_with_plus_sign", {"-xoff", "+0"}, PASTED),
        {"comments_everywhere", withFiles({}),
         {{"over", OVERLAY}, {"under", "P5#c\n3#c\n2\t#c\r\n255#c\n\1\2\3\4\5\6"}}, PASTED, ""},
        {"plain_leading_zeros", withFiles({}),
         {{"over", OVERLAY}, {"under", "P2\n3 2\n255\n001 002 0003\n4\t5\r6"}}, PASTED, ""},
        {"underlying_without_columns", withFiles({}), {{"over", OVERLAY}, {"under", "P5\n0 2\n255\n"}},
         "P5\n0 2\n255\n", ""},
        {"overlay_without_rows", withFiles({}), {{"over", "P5\n2 0\n255\n"}, {"under", UNDERLYING}}, UNDERLYING, ""},
        // Every bad option value.
        badOption("xoff_not_a_number", {"-xoff", "abc"}, "whole number"),
        badOption("xoff_empty", {"-xoff="}, "whole number"),
        badOption("xoff_fraction", {"-xoff", "1.5"}, "whole number"),
        badOption("xoff_trailing_junk", {"-xoff", "12px"}, "whole number"),
        badOption("xoff_over_int_max", {"-xoff", "2147483648"}, "whole number"),
        badOption("xoff_under_int_min", {"-xoff", "-2147483649"}, "whole number"),
        badOption("xoff_of_twenty_digits", {"-xoff", "99999999999999999999"}, "whole number"),
        badOption("yoff_hexadecimal", {"-yoff", "0x10"}, "whole number"),
        badOption("yoff_sign_only", {"-yoff", "-"}, "whole number"),
        badOption("opacity_negative", {"-opacity", "-0.01"}, "The opacity may not be negative."),
        badOption("opacity_above_1", {"-opacity", "1.01"}, "The opacity may not be greater than 1."),
        badOption("opacity_not_a_number", {"-opacity", "half"}, "finite number"),
        badOption("opacity_nan", {"-opacity", "nan"}, "finite number"),
        badOption("opacity_inf", {"-opacity", "inf"}, "finite number"),
        badOption("opacity_beyond_float", {"-opacity", "1e39"}, "out of range for a single-precision number"),
        badOption("opacity_empty", {"-opacity="}, "finite number"),
        badOption("opacity_leading_space", {"-opacity", " 0.5"}, "finite number"),
        badOption("align_unknown", {"-align", "MIDDLE"}, "Invalid value for align option: 'MIDDLE'."),
        badOption("align_prefix", {"-align", "CENT"}, "Invalid value for align option: 'CENT'."),
        badOption("align_empty", {"-align="}, "Invalid value for align option: ''."),
        badOption("valign_unknown", {"-valign", "CENTER"}, "Invalid value for valign option: 'CENTER'."),
        badOption("xoff_with_align", {"-xoff", "1", "-align", "LEFT"}, "You can't specify both xoff and align"),
        badOption("yoff_with_valign", {"-yoff", "1", "-valign", "TOP"}, "You can't specify both yoff and valign"),
        badOption("quality_0", {"-quality", "0"}, "Invalid value for quality option: 0.  It must be 1 to 100."),
        badOption("quality_101", {"-quality=101"}, "Invalid value for quality option: 101."),
        badOption("quality_not_a_number", {"-quality", "high"}, "whole number"),
        badOption("compression_negative", {"-compression", "-1"},
                  "Invalid value for compression option: -1.  It must be 0 to 9."),
        badOption("compression_10", {"-compression", "10"}, "Invalid value for compression option: 10."),
        badOption("ramlimit_0", {"-ramlimit", "0"}, "Invalid value for ramlimit option: 0.  It must be at least 1 (MiB)."),
        badOption("ramlimit_negative", {"-ramlimit=-1"}, "Invalid value for ramlimit option: -1."),
        badOption("ramlimit_fraction", {"-ramlimit", "1.5"}, "whole number"),
        badOption("flag_with_value", {"-invert=1"}, "takes no value"),
        badOption("unknown_option", {"-bogus"}, "Unknown option"),
        badOption("ambiguous_prefix", {"-a", "x"}, "ambiguous"),
        {"option_value_missing", {"@over", "@under", "@out", "-xoff"}, {{"over", OVERLAY}, {"under", UNDERLYING}},
         "", "needs a value"},
        {"alpha_value_missing", {"@over", "@under", "@out", "-alpha"}, {{"over", OVERLAY}, {"under", UNDERLYING}},
         "", "needs a value"},
    };
    const std::vector<HostileCase> exif = exifCases();
    cases.insert(cases.end(), exif.begin(), exif.end());
    if (::access("/dev/full", W_OK) == 0)
        cases.push_back({"output_device_full", {"@over", "@under", "/dev/full"},
                         {{"over", OVERLAY}, {"under", UNDERLYING}}, "", "error writing"});
    return cases;
}

std::vector<std::string> directoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

class HostileInputs : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputs, FailCleanlyOrGiveTheRightImage) {
    const HostileCase& c = GetParam();
    const std::string dir = makeTempDir();
    const std::string outDir = dir + "/outdir";
    ASSERT_EQ(::mkdir(outDir.c_str(), 0755), 0);
    const std::string outPath = outDir + "/result.pnm";
    writeFile(outPath, PREVIOUS_OUTPUT);
    for (const auto& [name, bytes] : c.files) writeFile(dir + "/" + name, bytes);

    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "@out")
            args.push_back(outPath);
        else if (a == "@")
            args.push_back(dir);
        else if (a[0] == '@')
            args.push_back(dir + "/" + a.substr(1));
        else
            args.push_back(a);
    }
    const ToolResult r = runTool(args);

    // Nothing but the output file in its directory: no temporary file left.
    EXPECT_EQ(directoryEntries(outDir), std::vector<std::string>{"result.pnm"});
    for (const std::string& name : directoryEntries(dir)) EXPECT_NE(name[0], '.') << "stray file " << name;

    if (!c.expected.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFile(outPath), c.expected);
        return;
    }
    EXPECT_EQ(r.status, 1);
    // Exactly one line, prefixed with the program name.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.rfind("inlayer: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(outPath), PREVIOUS_OUTPUT);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInputs, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// --- Images held whole: JPEG size bombs in a bounded address space -------------
//
// A progressive JPEG, and a baseline one whose band would span most of its
// rows, are held whole (as coefficients) while they are read or changed:
// a header that claims more than the limit on an image held whole is
// refused before anything is allocated, in every path (the pixels decoded,
// the coefficients changed in place, the file as overlay), within an
// address space of 256 MiB, with no output left behind.

constexpr std::size_t BOMB_ADDRESS_SPACE = std::size_t{256} << 20;

std::string bigEndian16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string jpegMarkerSegment(int marker, const std::string& payload) {
    return std::string("\xff", 1) + static_cast<char>(marker) + bigEndian16(static_cast<unsigned>(payload.size() + 2)) +
           payload;
}

// The header of a progressive 4:2:0 JPEG of cols x rows, its first scan
// (the DC coefficients) begun with a few bytes, and its end: all a few bytes
// of a file need to claim a vast image.
std::string progressiveJpegBomb(unsigned cols, unsigned rows) {
    const std::string quant = std::string(1, '\0') + std::string(64, '\1');
    const std::string frame = std::string(1, 8) + bigEndian16(rows) + bigEndian16(cols) +
                              std::string("\3\1\x22\0\2\x11\0\3\x11\0", 10);
    // The DC table of the format's example tables.
    const std::string dc = std::string("\0\0\1\5\1\1\1\1\1\1\0\0\0\0\0\0\0", 17) +
                           std::string("\0\1\2\3\4\5\6\7\x08\x09\x0a\x0b", 12);
    const std::string scan = std::string("\3\1\0\2\0\3\0\0\0\0", 10);
    return std::string("\xff\xd8", 2) + jpegMarkerSegment(0xDB, quant) + jpegMarkerSegment(0xC2, frame) +
           jpegMarkerSegment(0xC4, dc) + jpegMarkerSegment(0xDA, scan) + std::string(16, '\0') +
           std::string("\xff\xd9", 2);
}

// jpeg with the size its (first) frame header claims changed.
std::string withClaimedSize(std::string jpeg, unsigned cols, unsigned rows) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == '\xff' && (jpeg[i + 1] == '\xc0' || jpeg[i + 1] == '\xc2')) {
            jpeg.replace(i + 5, 2, bigEndian16(rows));
            jpeg.replace(i + 7, 2, bigEndian16(cols));
            return jpeg;
        }
    return "";
}

struct HeldBomb {
    const char* name;
    std::vector<std::string> args;  // "@name": a file of the case's directory
    std::map<std::string, std::string> files;
    std::string message;            // the whole line after "inlayer: <dir>/"
};

TEST(HeldWhole, JpegBombsRefusedFromTheirHeadersInBoundedMemory) {
    if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under RLIMIT_AS";
    const std::string made = makeTempDir();
    // A real baseline JPEG from the tool itself (4:2:0, the standard tables).
    std::vector<unsigned> photo;
    for (int i = 0; i < 64 * 48 * 3; ++i) photo.push_back(static_cast<unsigned>(i * 7 % 256));
    writeFile(made + "/photo.ppm", encodeImage(6, 64, 48, 255, photo));
    ASSERT_EQ(runTool({made + "/photo.ppm", made + "/photo.ppm", made + "/photo.jpg"}).status, 0);
    const std::string baseline = withClaimedSize(readFile(made + "/photo.jpg"), 60000, 60000);
    ASSERT_FALSE(baseline.empty());
    const std::string progressive = progressiveJpegBomb(65500, 65500);
    const std::string dot = encodeImage(5, 1, 1, 255, {9});
    // An overlay one pixel wide and as tall as the claim: a band of every row.
    const std::string tall = encodeImage(4, 1, 60000, 1, std::vector<unsigned>(60000, 1));
    const std::string limit = "more than the limit of 1024 MiB (-ramlimit raises it)";
    const std::string progressiveHeld = " pixels would be held whole in 12277 MiB, " + limit;
    const std::vector<HeldBomb> cases = {
        {"progressive, changed in place", {"@dot", "@bomb.jpg", "@out.jpg"}, {{"dot", dot}, {"bomb.jpg", progressive}},
         "bomb.jpg: the progressive JPEG image changed in place of 65500 x 65500" + progressiveHeld},
        {"progressive, decoded", {"@dot", "@bomb.jpg", "@out.png"}, {{"dot", dot}, {"bomb.jpg", progressive}},
         "bomb.jpg: the progressive JPEG image of 65500 x 65500" + progressiveHeld},
        {"progressive, re-encoded", {"-quality", "80", "@dot", "@bomb.jpg", "@out.jpg"},
         {{"dot", dot}, {"bomb.jpg", progressive}},
         "bomb.jpg: the progressive JPEG image of 65500 x 65500" + progressiveHeld},
        {"progressive overlay", {"@bomb.jpg", "@dot", "@out.ppm"}, {{"dot", dot}, {"bomb.jpg", progressive}},
         "bomb.jpg: the progressive JPEG image of 65500 x 65500" + progressiveHeld},
        {"progressive, a claim just over the limit", {"@dot", "@bomb.jpg", "@out.jpg"},
         {{"dot", dot}, {"bomb.jpg", progressiveJpegBomb(20000, 20000)}},
         "bomb.jpg: the progressive JPEG image changed in place of 20000 x 20000 pixels would be held whole in "
         "1145 MiB, " + limit},
        {"baseline, overlay on every row", {"@tall", "@bomb.jpg", "@out.jpg"},
         {{"tall", tall}, {"bomb.jpg", baseline}},
         "bomb.jpg: the JPEG image changed in place of 60000 x 60000 pixels would be held whole in 10300 MiB, " +
             limit},
        {"baseline, overlay on most rows", {"-yoff", "100", "@tall", "@bomb.jpg", "@out.jpg"},
         {{"tall", tall}, {"bomb.jpg", baseline}},
         "bomb.jpg: the band of the JPEG image changed in place of 60000 x 59920 pixels would be held whole in "
         "10286 MiB, " + limit},
    };
    for (const HeldBomb& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeTempDir();
        for (const auto& [name, bytes] : c.files) writeFile(dir + "/" + name, bytes);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir + "/" + a.substr(1) : a);
        const ToolResult r = runToolWithin(BOMB_ADDRESS_SPACE, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "inlayer: " + dir + "/" + c.message + "\n");
        EXPECT_FALSE(fileExists(args.back())) << args.back();
    }
}

}  // namespace
