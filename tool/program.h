// program.h: one whole run of inlayer, from the argument vector to the
// closed output.
#ifndef INLAYER_TOOL_PROGRAM_H
#define INLAYER_TOOL_PROGRAM_H

// Runs inlayer on the argument vector and returns 0; every failure ends the
// run through pm_error instead.
int runInlayer(int argc, char** argv);

#endif
