// FFmpeg's decoders, file readers and resampler, opened when first asked for.
//
// Linked directly, libavcodec and libavformat bring every codec, protocol and
// container library the system's FFmpeg is built with (some sixty of them)
// into every start of the program and keep their pages in memory, for the
// few features that play a media file or decode AAC; most runs never do.
// Callers take the functions from the tables here instead: the first call
// opens the libraries of the major versions the program was built against
// (their sonames), and they stay open for the process's life.
//
// Any thread: each table is made once, by whichever caller comes first, and
// never changes after.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace util::libav {

// The functions the program calls, each with the library that defines it.
#define UTIL_LIBAV_AVUTIL_FUNCTIONS(X) \
  X(avutil, av_channel_layout_copy)    \
  X(avutil, av_channel_layout_default) \
  X(avutil, av_channel_layout_uninit)  \
  X(avutil, av_dict_free)              \
  X(avutil, av_dict_set)               \
  X(avutil, av_frame_alloc)            \
  X(avutil, av_frame_free)             \
  X(avutil, av_frame_unref)            \
  X(avutil, av_free)                   \
  X(avutil, av_freep)                  \
  X(avutil, av_malloc)                 \
  X(avutil, av_rescale_q)              \
  X(avutil, av_strerror)
#define UTIL_LIBAV_AVCODEC_FUNCTIONS(X)     \
  X(avcodec, av_new_packet)                 \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, av_packet_unref)               \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_find_decoder_by_name)  \
  X(avcodec, avcodec_flush_buffers)         \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)
#define UTIL_LIBAV_AVFORMAT_FUNCTIONS(X) \
  X(avformat, av_find_best_stream)       \
  X(avformat, av_read_frame)             \
  X(avformat, av_seek_frame)             \
  X(avformat, avformat_alloc_context)    \
  X(avformat, avformat_close_input)      \
  X(avformat, avformat_find_stream_info) \
  X(avformat, avformat_open_input)       \
  X(avformat, avformat_seek_file)        \
  X(avformat, avio_alloc_context)        \
  X(avformat, avio_context_free)
#define UTIL_LIBAV_SWRESAMPLE_FUNCTIONS(X) \
  X(swresample, swr_alloc_set_opts2)       \
  X(swresample, swr_convert)               \
  X(swresample, swr_free)                  \
  X(swresample, swr_get_out_samples)       \
  X(swresample, swr_init)

#define UTIL_LIBAV_MEMBER(library, name) decltype(&::name) name = nullptr;

// Decoding: libavutil and libavcodec.
struct Codecs {
  UTIL_LIBAV_AVUTIL_FUNCTIONS(UTIL_LIBAV_MEMBER)
  UTIL_LIBAV_AVCODEC_FUNCTIONS(UTIL_LIBAV_MEMBER)
};

// Reading media files and converting their samples: libavformat and
// libswresample, on top of the decoders.
struct Files : Codecs {
  UTIL_LIBAV_AVFORMAT_FUNCTIONS(UTIL_LIBAV_MEMBER)
  UTIL_LIBAV_SWRESAMPLE_FUNCTIONS(UTIL_LIBAV_MEMBER)
};

#undef UTIL_LIBAV_MEMBER

// The decoders' functions; nullptr, with `error` (when given) saying which
// library or function is missing, when they cannot be had. A failure is
// remembered: the libraries are not looked for again.
const Codecs* OpenCodecs(std::string* error = nullptr);

// The same for the file readers (which opens the decoders too).
const Files* OpenFiles(std::string* error = nullptr);

// The soname of each library opened, in opening order: "libavutil.so.57"
// and so on, for the versions the program was built against.
const char* const* Sonames();

}  // namespace util::libav
