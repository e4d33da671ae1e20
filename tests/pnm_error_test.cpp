// pnm_error_test.cpp: every kind of malformed image is refused with one
// message line that names the file and the fault, and exit status 1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "library_io.h"
#include "tool_runner.h"

namespace {

// The path as a regular expression: test paths hold only letters, digits,
// "/", "-", "_" and ".".
std::string quoted(const std::string& path) {
    // Only the dot needs a backslash among the characters listed above; left bare it would match
    // any character, so a message with a wrong path could pass. "/image.pnm" becomes
    // "/image\.pnm".
    std::string out;
    for (char c : path) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// A bare literal converts to std::string only up to its first NUL byte. That is enough for cases
// refused in the header; a case whose raster holds NUL bytes that the reader must reach builds its
// string with bytesOf or an explicit count. Parentheses in message need escaping, since it is a
// regular expression.
struct ReadErrorCase {
    const char* name;
    std::string bytes;
    std::string message;  // regular expression for how the line goes on after "<file>: "
};

// Writes the bytes to a file, then opens and reads it in a child process, because the library
// reports an error by exiting. The whole of standard error has to match: the program name, the
// path, the case's message, anything up to the end of that line, and nothing after it. A second
// line of output therefore fails the test.
void expectReadError(const ReadErrorCase& c) {
    SCOPED_TRACE(c.name);
    // The file is written by the parent, before the child starts, so a failure to set it up cannot
    // be taken for the expected refusal.
    const std::string path = makeTempDir() + "/image.pnm";
    writeFile(path, c.bytes);
    EXPECT_EXIT(
        {
            pm_file* file = pm_openr(path.c_str());
            readNextImage(file);
        },
        ::testing::ExitedWithCode(1), "^inlayer: " + quoted(path) + ": " + c.message + "[^\n]*\n$");
}

TEST(ReadError, BadMagicNumber) {
    // The last case sets a boundary: once one byte of a magic number is there, a missing second
    // byte is a bad magic number, whereas a file with nothing but whitespace is reported as having
    // no image.
    const ReadErrorCase cases[] = {
        {"P7", "P7\n1 1\n255\n\x01", "bad magic number"},
        {"P0", "P0\n1 1\n", "bad magic number"},
        {"lower-case p", "p5\n1 1\n255\n\x01", "bad magic number"},
        {"another format", "GIF89a\x01\x00\x01\x00", "bad magic number"},
        {"a lone P", "P", "bad magic number"},
    };
    for (const ReadErrorCase& c : cases) expectReadError(c);
}

TEST(ReadError, MaxvalOutOfRange) {
    // 2147483647 is the largest number the header parser takes, so it gets through parsing and is
    // refused by the range check. One more would give the "too large" message for a header field
    // instead.
    const ReadErrorCase cases[] = {
        {"maxval 0, plain", "P2 1 1 0\n0\n", "the maxval is 0; it must be 1 to 65535"},
        {"maxval 0, raw", "P6 1 1 0\n\x00\x00\x00", "the maxval is 0; it must be 1 to 65535"},
        {"maxval 65536", "P5 1 1 65536\n\x00\x00", "the maxval 65536 is too large; it must be 1 to 65535"},
        {"maxval 2147483647", "P3 1 1 2147483647\n0 0 0\n",
         "the maxval 2147483647 is too large; it must be 1 to 65535"},
    };
    for (const ReadErrorCase& c : cases) expectReadError(c);
}

TEST(ReadError, HeaderFieldNotANumberOrTooLarge) {
    // Header numbers are digits only, so even "+1" is refused. 4294967296 is 2 to the power 32 and
    // would wrap to 0 in 32 bits; the expected message shows that the overflow is noticed while
    // the digits are read. The end-of-file cases name the field that was being looked for, not the
    // last one found.
    const ReadErrorCase cases[] = {
        {"width a letter", "P2 x 1 255\n0\n", "the width in the header is not a number"},
        {"width negative", "P2 -1 1 255\n0\n", "the width in the header is not a number"},
        {"width with a sign", "P2 +1 1 255\n0\n", "the width in the header is not a number"},
        {"height with a letter after its digits", "P3 1 1a 255\n0 0 0\n", "the height in the header is not a number"},
        {"maxval a fraction", "P2 1 1 25.5\n0\n", "the maxval in the header is not a number"},
        {"width over 2147483647", "P2 2147483648 1 255\n0\n",
         "the width in the header is too large \\(the limit is 2147483647\\)"},
        {"height far over", "P4 1 99999999999999999999\n", "the height in the header is too large"},
        {"maxval over 2147483647", "P5 1 1 4294967296\n\x00", "the maxval in the header is too large"},
        {"end of file before the height", "P2 3", "premature end of file in the header, reading the height"},
        {"end of file before the maxval", "P6 3 2 # no maxval", "premature end of file in the header, reading the maxval"},
        {"empty file", "", "premature end of file: there is no image"},
        {"whitespace only", " \n\t\n", "premature end of file: there is no image"},
    };
    for (const ReadErrorCase& c : cases) expectReadError(c);
}

TEST(ReadError, PrematureEndOfFileNamesTheRow) {
    // Rows count from 1, and the one named is the first that cannot be completed. The 16-bit
    // pixmap has rows of 1 * 3 * 2 = 6 bytes and gets 7, so row 1 is whole and row 2 is short. A
    // bitmap 9 wide needs 2 bytes per row, so 3 bytes also end inside row 2.
    const ReadErrorCase cases[] = {
        {"raw graymap, second row short", bytesOf("P5 2 2 255\n\x01\x02\x03"), "premature end of file in row 2 of 2"},
        {"raw pixmap 16-bit, half a sample", bytesOf("P6 1 3 65535\n\x00\x01\x00\x02\x00\x03\x00"),
         "premature end of file in row 2 of 3"},
        {"raw bitmap, no raster", "P4 9 2\n", "premature end of file in row 1 of 2"},
        {"raw bitmap, second row one byte short", bytesOf("P4 9 2\n\xff\x80\xff"), "premature end of file in row 2 of 2"},
        {"plain bitmap", "P1 2 2\n0 1 0", "premature end of file in row 2 of 2"},
        {"plain pixmap, mid-pixel", "P3 1 1 255\n1 2", "premature end of file in row 1 of 1"},
        {"plain graymap, comment at the end", "P2 2 3 9\n1 2\n3 4\n5 # six\n", "premature end of file in row 3 of 3"},
        {"header only", "P2 2 2 9", "premature end of file in row 1 of 2"},
    };
    for (const ReadErrorCase& c : cases) expectReadError(c);
}

TEST(ReadError, SampleAboveMaxvalNamesRowAndColumn) {
    // The column counts pixels, not samples: in "1 2 3 4 5 101" the sixth sample belongs to column
    // 2. Two-byte samples have the high byte first, so 01 2c is 300, just allowed, and 01 2d is
    // 301. The 30-digit case expects its digits back unchanged, so the message cannot be built
    // from a converted integer.
    const ReadErrorCase cases[] = {
        {"plain graymap", "P2 2 2 9\n1 2\n3 10\n", "sample value 10 in row 2, column 2 is greater than the maxval 9"},
        {"plain pixmap, blue", "P3 2 1 100\n1 2 3 4 5 101\n",
         "sample value 101 in row 1, column 2 is greater than the maxval 100"},
        {"plain, six digits", "P2 1 1 65535\n100000\n",
         "sample value 100000 in row 1, column 1 is greater than the maxval 65535"},
        {"plain, too long for any integer", "P3 2 1 65535\n1 2 3 4 123456789012345678901234567890 6\n",
         "sample value 123456789012345678901234567890 in row 1, column 2 is greater than the maxval 65535"},
        {"raw graymap", bytesOf("P5 2 1 9\n\x01\x0a"), "sample value 10 in row 1, column 2 is greater than the maxval 9"},
        {"raw pixmap 16-bit, green", bytesOf("P6 2 1 300\n\x00\x00\x00\x00\x00\x00\x01\x2c\x01\x2d\x00\x00"),
         "sample value 301 in row 1, column 2 is greater than the maxval 300"},
        {"raw graymap maxval 1", bytesOf("P5 3 2 1\n\x00\x01\x01\x01\x02\x00"),
         "sample value 2 in row 2, column 2 is greater than the maxval 1"},
        // Far along a wide row, past the first stretch the reader decodes.
        {"raw graymap, column 70000", bytesOf("P5 70000 1 254\n") + std::string(69999, '\1') + "\xff",
         "sample value 255 in row 1, column 70000 is greater than the maxval 254"},
        {"raw pixmap 16-bit, column 12000", bytesOf("P6 12000 1 1000\n") + std::string(11999 * 6, '\0') +
             bytesOf("\x00\x00\x03\xe9\x00\x00"),
         "sample value 1001 in row 1, column 12000 is greater than the maxval 1000"},
    };
    for (const ReadErrorCase& c : cases) expectReadError(c);
}

TEST(ReadError, StrayCharacterInAPlainRaster) {
    // A stray character takes precedence over the size of the number before it: 12345678 is above
    // the maxval 9, yet the x is what gets reported. A character directly after digits is charged
    // to the pixel those digits belong to, and a control byte is shown in hexadecimal instead of
    // in quotes.
    const ReadErrorCase cases[] = {
        {"letter in a pixmap", "P3 1 2 255\n1 2 3\n4 x 6\n", "unexpected character 'x' in row 2, column 1 \\(expected a digit\\)"},
        {"letter after a long number", "P2 1 1 9\n12345678x\n", "unexpected character 'x' in row 1, column 1"},
        {"minus sign", "P2 2 1 9\n1 -2\n", "unexpected character '-' in row 1, column 2"},
        {"letter right after digits", "P2 2 1 9\n1 2x\n", "unexpected character 'x' in row 1, column 2"},
        {"digit 2 in a bitmap", "P1 2 1\n0 2\n", "unexpected character '2' in row 1, column 2 \\(expected 0 or 1\\)"},
        {"control byte", bytesOf("P2 2 1 9\n1\x01 2\n"), "unexpected byte 0x01 in row 1, column 1"},
    };
    for (const ReadErrorCase& c : cases) expectReadError(c);
}

TEST(ReadError, PixmapGivenWhereAGraymapIsNeeded) {
    // The pixmap itself is well formed, so only its type can cause the refusal.
    const std::string path = makeTempDir() + "/alpha.ppm";
    writeFile(path, "P3 1 1 255\n1 2 3\n");
    auto readAlpha = [&] {
        pm_file* file = pm_openr(path.c_str());
        int cols = 0;
        int rows = 0;
        pnm_sample maxval = 0;
        // The refusal exits inside this call, in the child process, so no array comes back that
        // would have to be freed.
        pgm_readpgm(file, &cols, &rows, &maxval);
    };
    EXPECT_EXIT(readAlpha(),
        ::testing::ExitedWithCode(1),
        "^inlayer: " + quoted(path) + ": a graymap or bitmap is needed here, but this is a pixmap\n$");
}

TEST(OpenError, MissingFileOrDirectory) {
    // The directory exists, but nothing is created in it, so the paths built from it below name
    // things that are not there.
    const std::string dir = makeTempDir();
    const std::string missing = dir + "/missing.ppm";
    EXPECT_EXIT(pm_openr(missing.c_str()), ::testing::ExitedWithCode(1),
                "^inlayer: cannot open '" + quoted(missing) + "' for reading: No such file or directory\n$");
    // On POSIX systems a directory can be opened for reading and fails only at the first read, so
    // this message depends on a check of its own and carries no system error text.
    EXPECT_EXIT(pm_openr(dir.c_str()), ::testing::ExitedWithCode(1),
                "^inlayer: cannot read '" + quoted(dir) + "': it is a directory\n$");
    EXPECT_EXIT(pm_openw(dir.c_str()), ::testing::ExitedWithCode(1),
                "^inlayer: cannot write '" + quoted(dir) + "': it is a directory\n$");
    // Opening for writing creates the last component of a path but not the directories above it,
    // hence "No such file or directory" for an output file.
    const std::string nowhere = dir + "/no/such/dir/out.ppm";
    EXPECT_EXIT(pm_openw(nowhere.c_str()), ::testing::ExitedWithCode(1),
                "^inlayer: cannot open '" + quoted(nowhere) + "' for writing: No such file or directory\n$");
}

}  // namespace
