// png_file.cpp: reading and writing PNG images through libpng.
#include "containers.h"

// Turns PNG images away for reading and writing alike: both init functions end in pm_error, which
// does not return, so the row, end and release functions have no state to handle.
void pngfile_readinit(pm_file* file, image_header*) { pm_error("%s: PNG images are not supported yet", file->name.c_str()); }
void pngfile_readrow(pm_file*, const image_header*, pnm_pixel*, pnm_sample*) {}
void pngfile_readend(pm_file*) {}
void pngfile_writeinit(pm_file* file, const image_header*, const image_writeoptions*) { pm_error("%s: PNG images are not supported yet", file->name.c_str()); }
void pngfile_writerow(pm_file*, const image_header*, const pnm_pixel*, const pnm_sample*) {}
void pngfile_writeend(pm_file*) {}
void pngfile_release(pm_file*) {}
