// The few libavformat, libavcodec and libavutil functions the frame reader
// calls, resolved from the shared libraries on first use. The libraries are
// not linked: a process that never reads a video never maps them.
#ifndef VANDELOR_PROTOCOL_SRC_LIBAV_FUNCTIONS_H_
#define VANDELOR_PROTOCOL_SRC_LIBAV_FUNCTIONS_H_

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace vandelor_protocol::detail {

// X(library, function): every function of the table and the library it is
// taken from. The one list the table and its loader are written from.
#define VP_LIBAV_FUNCTIONS(X)          \
  X(avutil, av_strerror)               \
  X(avutil, av_malloc)                 \
  X(avutil, av_free)                   \
  X(avutil, av_freep)                  \
  X(avcodec, av_packet_alloc)          \
  X(avcodec, av_packet_unref)          \
  X(avcodec, av_packet_free)           \
  X(avformat, avio_alloc_context)      \
  X(avformat, avio_context_free)       \
  X(avformat, avformat_alloc_context)  \
  X(avformat, avformat_open_input)     \
  X(avformat, avformat_close_input)    \
  X(avformat, av_read_frame)

// Pointers to the functions, typed with the headers' own declarations.
// Immutable once loaded; thread-safe.
struct LibavFunctions {
#define VP_LIBAV_MEMBER(library, function) decltype(&::function) function = nullptr;
  VP_LIBAV_FUNCTIONS(VP_LIBAV_MEMBER)
#undef VP_LIBAV_MEMBER
};

// The table, loading the libraries of the major versions this library was
// built against on the first call. Thread-safe. Throws base::RuntimeError
// naming the library or function when one cannot be loaded; a later call
// tries again.
const LibavFunctions& libav();

}  // namespace vandelor_protocol::detail

#endif  // VANDELOR_PROTOCOL_SRC_LIBAV_FUNCTIONS_H_
