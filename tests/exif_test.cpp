// exif_test.cpp: the Orientation tag read from and set in EXIF blocks, well
// formed in both byte orders and damaged in every way a block's few
// structures can be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exif_bytes.h"
#include "imagelib/core/exif.h"

namespace {

int orientationOf(const std::string& block) {
    return exif_orientation(reinterpret_cast<const unsigned char*>(block.data()), block.size());
}

// block with the bytes from at on overwritten by bytes.
std::string patched(std::string block, std::size_t at, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) block[at + i] = bytes[i];
    return block;
}

struct ExifCase {
    const char* name;
    std::string block;
    int orientation;  // what the reader must give
};

void PrintTo(const ExifCase& c, std::ostream* os) { *os << c.name; }

std::vector<ExifCase> exifCases() {
    const ExifEntry six = {0x0112, 3, 1, 6};
    std::vector<ExifCase> cases;
    for (bool big : {false, true})
        for (int o = 1; o <= 8; ++o)
            cases.push_back({"", exifWithOrientation(o, big), o});
    const std::string whole = exifWithOrientation(6);
    std::vector<ExifCase> damaged = {
        {"empty", "", 1},
        {"header_only", exifBlock(false, {}).substr(0, 8), 1},
        {"no_entries", exifBlock(false, {}), 1},
        {"value_0", exifWithOrientation(0), 1},
        {"value_9", exifWithOrientation(9), 1},
        {"value_65535_big_endian", exifWithOrientation(65535, true), 1},
        {"bad_byte_order_mark", patched(whole, 0, "IM"), 1},
        {"byte_orders_mixed", patched(whole, 0, "MM"), 1},
        {"not_42", patched(exifBlock(false, {six}), 2, "\x2B"), 1},
        {"type_long", exifBlock(false, {{0x0112, 4, 1, 6}}), 1},
        {"type_byte", exifBlock(false, {{0x0112, 1, 1, 6}}), 1},
        {"count_2", exifBlock(false, {{0x0112, 3, 2, 6}}), 1},
        {"count_0", exifBlock(false, {{0x0112, 3, 0, 6}}), 1},
        {"huge_count", exifBlock(true, {{0x0112, 3, 0xFFFFFFFF, 6}}), 1},
        {"ifd_offset_past_the_end", exifBlock(false, {six}, 4000), 1},
        {"ifd_offset_4294967295", exifBlock(true, {six}, 0xFFFFFFFF), 1},
        {"ifd_offset_inside_the_header", exifBlock(false, {six}, 2), 1},
        {"ifd_offset_at_the_last_byte", exifBlock(false, {six}, 25), 1},
        // An entry count the bytes cannot hold: the entries that are there count.
        {"count_65535_tag_present", exifBlock(false, {six}, 8, 65535), 6},
        {"count_65535_big_endian", exifBlock(true, {six}, 8, 65535), 6},
        {"truncated_in_the_tag_entry", exifBlock(false, {{0x010F, 2, 6, 0x40}, six}).substr(0, 8 + 2 + 12 + 10), 1},
        {"truncated_after_the_tag_entry", exifBlock(false, {six}).substr(0, 8 + 2 + 12), 6},
        // Offsets that point back: IFD0's next link to itself, a second
        // IFD0 offset to the header. Only IFD0 is read.
        {"next_ifd_loops_to_itself", exifBlock(false, {six}, 8, -1, 8), 6},
        {"next_ifd_loops_big_endian", exifBlock(true, {{0x0100, 3, 1, 5}}, 8, -1, 8), 1},
        {"claims_no_entries_but_has_one", exifBlock(false, {six}, 8, 0), 1},
        {"tag_after_others", exifBlock(false, {{0x0100, 4, 1, 100}, {0x0101, 4, 1, 80}, {0x0112, 3, 1, 8}}), 8},
    };
    cases.insert(cases.end(), damaged.begin(), damaged.end());
    int n = 0;
    for (ExifCase& c : cases)
        if (!*c.name) c.name = (n < 8 ? "little_endian" : "big_endian"), ++n;
    return cases;
}

class ExifRead : public testing::TestWithParam<ExifCase> {};

TEST_P(ExifRead, GivesTheTagOrOne) {
    const ExifCase& c = GetParam();
    EXPECT_EQ(orientationOf(c.block), c.orientation);
    // Read from a copy of exactly its size, so a read past the end is
    // caught by the sanitizers.
    std::vector<unsigned char> copy(c.block.begin(), c.block.end());
    EXPECT_EQ(exif_orientation(copy.empty() ? nullptr : copy.data(), copy.size()), c.orientation);
}

TEST_P(ExifRead, SetsTheTagInPlaceWhereThereIsOne) {
    const ExifCase& c = GetParam();
    for (int to : {1, 3, 8}) {
        std::vector<unsigned char> copy(c.block.begin(), c.block.end());
        const bool set = exif_setorientation(copy.empty() ? nullptr : copy.data(), copy.size(), to);
        const int after = exif_orientation(copy.data(), copy.size());
        // Exactly two bytes change when it is set; none otherwise.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < copy.size(); ++i) changed += copy[i] != static_cast<unsigned char>(c.block[i]);
        if (set) {
            EXPECT_EQ(after, to);
            EXPECT_LE(changed, 2u);
        } else {
            EXPECT_EQ(changed, 0u);
            EXPECT_EQ(after, 1);
        }
    }
}

std::string nameOf(const testing::TestParamInfo<ExifCase>& info) {
    return std::string(info.param.name) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExifRead, testing::ValuesIn(exifCases()), nameOf);

TEST(ExifSet, RefusesAValueOutsideOneToEight) {
    std::string block = exifWithOrientation(6);
    std::vector<unsigned char> copy(block.begin(), block.end());
    EXPECT_FALSE(exif_setorientation(copy.data(), copy.size(), 0));
    EXPECT_FALSE(exif_setorientation(copy.data(), copy.size(), 9));
    EXPECT_EQ(exif_orientation(copy.data(), copy.size()), 6);
}

}  // namespace
