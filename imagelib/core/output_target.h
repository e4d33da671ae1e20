// output_target.h: what an output's name leads to, and so how it is written:
// replaced through a temporary file, or written directly. Internal to the
// library.
#ifndef INLAYER_IMAGELIB_OUTPUT_TARGET_H
#define INLAYER_IMAGELIB_OUTPUT_TARGET_H

#include <sys/stat.h>

#include <string>

enum OutputKind {
    // One of this process's open descriptors by name (/dev/stdout,
    // /dev/fd/N, /proc/self/fd/N, or a link to one): written through that
    // descriptor, as "-" is through standard output, sharing its offset and
    // its append mode.
    OUTPUT_DESCRIPTOR,
    // A device, a FIFO or a socket, or anything of the proc file system
    // (another process's descriptor): opened by name and written in place.
    OUTPUT_DIRECT,
    // An existing regular file: a temporary file beside it is renamed over it.
    OUTPUT_REPLACE,
    // A name that does not exist yet: the same, onto the new name.
    OUTPUT_CREATE,
};

struct OutputTarget {
    OutputKind kind = OUTPUT_CREATE;
    int descriptor = -1;   // OUTPUT_DESCRIPTOR: its number
    // The other kinds: the directory that holds the final name (an O_PATH
    // descriptor, which output_release closes), the name in it, and that
    // directory as the user would name it, for messages.
    int dirFd = -1;
    std::string base;
    std::string dirName;
    struct stat st;        // OUTPUT_REPLACE, OUTPUT_DIRECT: what the name leads to
};

// Follows filespec (not "-") through every symbolic link to the name it
// finally leads to, and fills target. A link is never itself the target: a
// dangling one leads to the name it holds, to be created. Failures: a
// directory, a name that cannot be looked up (a missing directory, a loop of
// links), a name in a descriptor directory that is no descriptor. With report
// set they go to pm_error; without, it returns false, holding nothing.
bool output_resolve(const char* filespec, OutputTarget* target, bool report);

// Refuses, through pm_error after output_release, what writing target is
// sure to fail at, as far as can be told without opening anything: a
// descriptor not open for writing; a file or device that this process could
// not open for writing ("Permission denied", as the shell's ">" says); a
// directory in which the replacement cannot be created; a sticky directory in
// which another user's file cannot be replaced. filespec names it in the
// messages.
void output_check(const char* filespec, OutputTarget* target);

// Closes what target holds.
void output_release(OutputTarget* target);

#endif
