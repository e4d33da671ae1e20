// output_choice.h: which container the output is written in, and what it
// holds: its type, maxval and alpha channel.
#ifndef INLAYER_TOOL_OUTPUT_CHOICE_H
#define INLAYER_TOOL_OUTPUT_CHOICE_H

#include "command_line.h"
#include "imagelib/image.h"

// The container an output file's name asks for: IMAGE_CONTAINER_PNG for a
// name ending in ".png", JPEG for ".jpg" or ".jpeg", PAM for ".pam", PNM for
// ".pbm", ".pgm", ".ppm" or ".pnm", WebP for ".webp", TIFF for ".tif" or
// ".tiff", AVIF for ".avif", HEIF (HEIC) for ".heic", ".heif" or ".hif",
// JPEG also for ".jpe" and ".jfif" (any case), and 0 for any other name and
// for "-", standard output: the underlying image's container then.
int containerForName(const char* outputFilespec);

// The name of the image format that an output file's name asks for when it
// is one that inlayer cannot write ("GIF" for "out.gif", any case), or
// nullptr: a name of a format it writes, a name without an image format's
// extension, "-".
const char* unwritableImageFormat(const char* outputFilespec);

// The output's header for an overlay and an underlying image, given the
// container the output's name asks for (0: none).
//
// The container is the named one, or else the underlying image's. A PNM
// output takes the larger of the two format codes and the least common
// multiple of the maxvals, capped at 65535, as ever. The other containers
// hold colour when either image is colour and grey otherwise (a bitmap
// becomes grey), an alpha channel exactly when the underlying image has one
// and the container can hold it (JPEG and PNM cannot: the channel is
// dropped), and a maxval of: PAM the least common multiple as for PNM; PNG
// and TIFF 255 when both maxvals are at most 255, else 65535; HEIC and AVIF
// 255 (8 bits) when both are at most 255, else HEIC 1023 (10 bits, HEVC's
// Main 10 profile, which phones decode) and AVIF 4095 (12 bits: libheif
// 1.15's AV1 encoder fails on 10-bit images, and every AV1 decoder in use
// takes 12); JPEG and WebP 255. The size is
// the underlying image's.
void chooseOutput(const image_header* overlay, const image_header* underlying, int namedContainer,
                  image_header* outputP);

// How the output is encoded: -quality for every lossy container when it is
// given (otherwise each keeps its own default, image_writeoptions'),
// -compression and -lossless. The metadata to keep is the caller's to add.
void writeOptionsFor(const CommandLine* cmdline, image_writeoptions* optionsP);

#endif
