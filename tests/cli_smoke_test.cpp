// cli_smoke_test.cpp: the program's argument handling and a first composite,
// through the built binary.
#include <gtest/gtest.h>

#include "tool_runner.h"

// Each test runs the built program once or twice and compares its exit status and the exact error
// text or image bytes, so even one extra line fails.
TEST(CliSmoke, ArgumentCountMessages) {
    ToolResult none = runTool({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "inlayer: Need at least one argument: file specification of the overlay image.\n");
    // None of these files is created: the count must be refused before any is opened, or another
    // message would appear.
    ToolResult four = runTool({"a", "b", "c", "d"});
    EXPECT_EQ(four.status, 1);
    EXPECT_EQ(four.err,
              "inlayer: Too many arguments.  Only acceptable arguments are: overlay image, underlying image, "
              "output image\n");
}

TEST(CliSmoke, PastesOverlayAtTopLeftFromStandardInput) {
    std::string dir = makeTempDir();
    // Two samples over a row of three: 200 and 201 replace 1 and 2, while 3 and the second row
    // stay, which exposes a wrong row width.
    writeFile(dir + "/over.pgm", encodeImage(5, 2, 1, 255, {200, 201}));
    ToolResult r = runTool({dir + "/over.pgm"}, encodeImage(5, 3, 2, 255, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, encodeImage(5, 3, 2, 255, {200, 201, 3, 4, 5, 6}));
}
