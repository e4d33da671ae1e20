// output_guard.h: the refusal of an output that a mix-up on the command line
// would make cost a file: one named for a format inlayer cannot write, one
// that is an input the run reads whole.
#ifndef INLAYER_TOOL_OUTPUT_GUARD_H
#define INLAYER_TOOL_OUTPUT_GUARD_H

#include "command_line.h"

// Called once the file arguments are known and before anything is read or
// written. Errors, each naming the output:
// - its name ends in the extension of an image format inlayer cannot write
//   (out.gif): the image would be written in another format under that name;
// - it is the overlay or the alpha map: the same file, by device and inode,
//   through whatever names, symbolic or hard links (or standard input, for
//   an input "-"); the result would replace the logo. The underlying image
//   may be its own output.
void refuseLosingOutputs(const CommandLine* cmdline);

#endif
