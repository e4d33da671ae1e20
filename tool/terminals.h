// terminals.h: the refusal to wait for an image from a terminal or to pour a
// raw image onto one.
#ifndef INLAYER_TOOL_TERMINALS_H
#define INLAYER_TOOL_TERMINALS_H

#include "command_line.h"

// Called once the file arguments are known and before anything is read.
// Errors: an image is to be read from standard input ("-") and standard input
// is a terminal, where the run would wait without a word for an image nobody
// types; the output is standard output, a terminal, and -plain was not given,
// so binary bytes would fill the screen. A plain image may go to a terminal.
void refuseTerminals(const CommandLine* cmdline);

#endif
