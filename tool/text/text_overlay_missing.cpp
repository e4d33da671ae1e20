// text_overlay_missing.cpp: -text in a build made without Pango's headers.
#include "text_overlay.h"

void text_prepare(const CommandLine*) {
    pm_error("-text: this build of inlayer draws no text (Pango was not found when it was built)");
}

void text_draw(const CommandLine*, const pm_file*, int, int, DrawnText*, image_header*, SamplePlane*, SamplePlane*) {
    pm_error("-text: this build of inlayer draws no text (Pango was not found when it was built)");
}
