// jpeg_file.cpp: reading and writing JPEG images through libjpeg-turbo.
#include "containers.h"

// Stubs with no JPEG coding behind them: starting a read or a write ends in pm_error naming the
// file, and the row, end and release calls do nothing, leaving pixels untouched.
void jpegfile_readinit(pm_file* file, image_header*) { pm_error("%s: JPEG images are not supported yet", file->name.c_str()); }
void jpegfile_readrow(pm_file*, const image_header*, pnm_pixel*) {}
void jpegfile_readend(pm_file*) {}
void jpegfile_writeinit(pm_file* file, const image_header*, const image_writeoptions*) { pm_error("%s: JPEG images are not supported yet", file->name.c_str()); }
void jpegfile_writerow(pm_file*, const image_header*, const pnm_pixel*) {}
void jpegfile_writeend(pm_file*) {}
void jpegfile_release(pm_file*) {}
