// usage.h: the text that -help prints.
#ifndef INLAYER_TOOL_USAGE_H
#define INLAYER_TOOL_USAGE_H

extern const char INLAYER_USAGE[];

#endif
