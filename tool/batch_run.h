// batch_run.h: the photos of a batch composited a few at a time, each in a
// process of its own that runs exactly what a single run does.
#ifndef INLAYER_TOOL_BATCH_RUN_H
#define INLAYER_TOOL_BATCH_RUN_H

#include "batch_plan.h"
#include "command_line.h"
#include "one_photo.h"

// Composites the overlay, read once into loaded, onto every photo of the
// plan and writes each result, -jobs photos at a time (default: one per
// processor the process may run on). Each photo is a child process forked
// from this one, so it shares the overlay as read and runs the single run's
// own code: its output is byte for byte the single run's, its failure
// (pm_error) ends only it, with its temporary output removed, and its
// memory is a single run's. A failure is reported in one line naming the
// photo, and the batch goes on; the progress line is drawn on a terminal
// unless -noprogress; one closing line counts the photos written and
// failed. Returns the exit status: 1 when any photo failed (or a folder
// could not be listed), else 0.
int runBatch(const CommandLine* cmdline, const BatchPlan* plan, LoadedOverlay* loaded);

#endif
