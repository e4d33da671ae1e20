// pam.cpp: reading and writing PAM (P7) images.
#include "containers.h"

// Both init functions refuse the file by name through pm_error, which does not return, so the row
// functions have nothing to do.
void pam_readinit(pm_file* file, image_header*) { pm_error("%s: PAM images are not supported yet", file->name.c_str()); }
void pam_readrow(pm_file*, const image_header*, pnm_pixel*, pnm_sample*) {}
void pam_writeinit(pm_file* file, const image_header*) { pm_error("%s: PAM images are not supported yet", file->name.c_str()); }
void pam_writerow(pm_file*, const image_header*, const pnm_pixel*, const pnm_sample*) {}
