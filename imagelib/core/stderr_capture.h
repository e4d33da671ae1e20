// stderr_capture.h: what a library prints to standard error while it runs,
// kept instead of shown. Codec libraries (x265 through libheif, say) print
// lines of their own when they fail; the program's one line of error is to
// say what happened, and may quote them, but they are not to stand beside
// it.
//
// Standard error is the process's, so a capture takes it for every thread:
// it is meant for the span of one library call, on a program that prints
// nothing else meanwhile.
#ifndef INLAYER_IMAGELIB_CORE_STDERR_CAPTURE_H
#define INLAYER_IMAGELIB_CORE_STDERR_CAPTURE_H

#include <string>

struct StderrCapture {
    int saved = -1;  // the descriptor standard error was, to be put back
    int spool = -1;  // an unnamed temporary file that takes what is printed
};

// Points standard error at an unnamed temporary file. When none can be
// made, nothing is captured and standard error stays as it was.
void stderr_capturebegin(StderrCapture* capture);

// Puts standard error back and returns the first lines printed meanwhile
// (at most a few kilobytes), the line breaks between them as "; ".
std::string stderr_captureend(StderrCapture* capture);

#endif
