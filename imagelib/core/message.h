// message.h: the text of a message: printf-style formatting in which an
// over-long argument is shortened in its middle. Internal to the library.
#ifndef INLAYER_IMAGELIB_MESSAGE_H
#define INLAYER_IMAGELIB_MESSAGE_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// The longest string argument a message shows whole. A file name (one path
// component) has at most 255 bytes, so any name of a single component shows
// whole; a longer path loses part of its middle. With every argument this
// short, a message stays far below PIPE_BUF (4096 bytes), the most that one
// write puts on a pipe at once, unbroken by another process's output.
constexpr std::size_t MESSAGE_ARGUMENT_MAX = 256;

// text itself when it has at most MESSAGE_ARGUMENT_MAX bytes; otherwise its
// start and its end around "...", MESSAGE_ARGUMENT_MAX bytes in all. The cut
// falls after a '/' in the start and before one in the end where that keeps
// a fair part of each ("/very/long/.../name.ppm"), and never inside a UTF-8
// character.
std::string message_shorten(std::string_view text);

// Formats format and its arguments as vsnprintf would, with no limit on the
// length, except that each %s argument goes through message_shorten, so that
// a long name cannot push the rest of the message (its cause) out of sight.
// A conversion it does not know (%n, %ls, %lc) makes it format the message
// unshortened. Works on copies of args, which stays as it was.
std::string message_format(const char* format, va_list args);

#endif
