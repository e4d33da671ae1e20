// batch_plan.h: a batch's photos and the name each result is written
// under, found and checked before any photo is read or any file written.
#ifndef INLAYER_TOOL_BATCH_PLAN_H
#define INLAYER_TOOL_BATCH_PLAN_H

#include <string>
#include <vector>

#include "command_line.h"

struct BatchJob {
    std::string input;   // as named, or a walked folder's name joined with the path inside it
    std::string output;  // where its result goes
};

struct BatchPlan {
    std::vector<BatchJob> jobs;  // in the order named, each folder's files sorted by name
    int unreadableFolders = 0;   // folders met while walking that could not be listed (each reported)
};

// The photos of a batch, from the inputs named after the overlay:
// - a file is a photo as it is, image or not (one that is not fails when
//   it is read, and is reported as a failure);
// - a folder is walked, with its subfolders, for files whose first bytes
//   are an image's (image_containerofbytes); others are left out without
//   a word. A symbolic link to a file is followed; one to a folder is not,
//   so no walk runs in a loop or out of the tree. The -outdir folder is
//   not walked into, nor, with -suffix alone, files already named with
//   the suffix: a second run over the same folder does not mark results.
//   A folder that cannot be listed is reported in one line and counted.
// Each result is named from its input: with -outdir, inside that folder,
// under the file's name (a walked folder's tree mirrored below it); with
// -suffix alone, beside the input; -suffix puts its text before the
// extension, and -format replaces the extension (which decides the output's
// container, as a single run's output name does).
// Errors, before anything is written: "-" as an input; a -format that
// names no container inlayer writes; an -outdir that is a file; an output
// that a single run would refuse (output_guard.h); an output that is one
// of the inputs, by device and inode through any links; two inputs whose
// results would be written to the same file.
void planBatch(const CommandLine* cmdline, const std::vector<const char*>& inputs, BatchPlan* plan);

#endif
