// program.cpp: the order of a run: options, arguments, the output checks
// made before anything is read, the overlay and alpha map read whole into
// compact planes, then one photo composited (one_photo.h) or, with -outdir
// or -suffix, every photo of a batch (batch_run.h).
#include "program.h"

#include <vector>

#include "imagelib/image.h"
#include "batch_plan.h"
#include "batch_run.h"
#include "command_line.h"
#include "one_photo.h"
#include "output_guard.h"
#include "terminals.h"
#include "usage.h"

namespace {

// The file arguments: OVERLAY [UNDERLYING [OUTPUT]] for a single run, into
// cmdline; OVERLAY INPUT... for a batch, the inputs into *inputs. With -text
// the text takes the overlay's place, and its argument's.
void splitArguments(int argc, char** argv, CommandLine* cmdline, std::vector<const char*>* inputs) {
    int positional = argc - 1;
    char** files = argv + 1;
    if (!cmdline->text) {
        if (positional < 1) pm_error("Need at least one argument: file specification of the overlay image.");
        cmdline->overlayFilespec = files[0];
        ++files;
        --positional;
    }
    if (isBatch(cmdline)) {
        if (positional < 1)
            pm_error(
                "Need at least one input%s: with %s, the arguments are %sthe images (or folders of them) to mark",
                cmdline->text ? "" : " after the overlay image", cmdline->outdir ? "-outdir" : "-suffix",
                cmdline->text ? "" : "the overlay image and ");
        inputs->assign(files, files + positional);
        return;
    }
    cmdline->underlyingFilespec = positional >= 1 ? files[0] : "-";
    cmdline->outputFilespec = positional >= 2 ? files[1] : "-";
    if (positional > 2) {
        if (cmdline->text)
            pm_error("Too many arguments.  With -text the only acceptable arguments are: underlying image, output "
                     "image");
        pm_error("Too many arguments.  Only acceptable arguments are: overlay image, underlying image, output image");
    }
}

}  // namespace

int runInlayer(int argc, char** argv) {
    static const ProgramInfo info = {INLAYER_VERSION, INLAYER_USAGE};
    pm_setprograminfo(&info);
    pnm_init(&argc, argv);

    CommandLine cmdline;
    parseCommandLine(&argc, argv, &cmdline);
    image_setheldlimit(static_cast<std::size_t>(cmdline.ramLimit) << 20, "-ramlimit raises it");

    std::vector<const char*> inputs;
    splitArguments(argc, argv, &cmdline, &inputs);
    if (isBatch(&cmdline)) {
        // Every output is named and checked before anything is read or
        // written.
        BatchPlan plan;
        planBatch(&cmdline, inputs, &plan);
        LoadedOverlay loaded;
        loadOverlay(&cmdline, &loaded);
        return runBatch(&cmdline, &plan, &loaded);
    }

    refuseLosingOutputs(&cmdline);
    pm_checkwritable(cmdline.outputFilespec);
    refuseTerminals(&cmdline);

    LoadedOverlay loaded;
    loadOverlay(&cmdline, &loaded);
    compositeOnePhoto(&cmdline, &loaded);
    return 0;
}
