// The input driver: the bytes of a document from memory or from a file,
// decompressed on the way where the file is gzip (zlib), bzip2 (libbz2) or
// xz (liblzma) and the build has that library (QEL_HAVE_ZLIB,
// QEL_HAVE_BZIP2, QEL_HAVE_LZMA).  It knows nothing of R: input that only R
// can read (a connection) reaches a parser through the record pipe's pushed
// buffers instead (pipe.h).
//
// An input belongs to one thread at a time; the record pipe's worker opens
// nothing itself but reads an input opened by the caller.
#ifndef QELML_ENGINE_INPUT_H
#define QELML_ENGINE_INPUT_H

#include "internal.h"

struct qel_input;

// What a file's first bytes say it holds.
enum qel_input_codec : uint32_t {
  QEL_CODEC_PLAIN = 0,
  QEL_CODEC_GZIP = 1,
  QEL_CODEC_BZIP2 = 2,
  QEL_CODEC_XZ = 3
};

// Opens path for reading and sniffs its first bytes.  QEL_OK with *out set;
// QEL_ERR_INVALID_ARGUMENT when the file cannot be opened (*out null, errno
// as fopen left it); QEL_ERR_ENCODING when the file is compressed with a
// codec this build cannot decode (*codec says which; the caller reads it
// some other way); QEL_ERR_MEMORY when allocation fails.
QEL_INTERNAL qel_status input_open_file(qel_input **out, const char *path,
                                        qel_input_codec *codec);

#ifndef _WIN32
// A descriptor (a FIFO or pipe, opened non-blocking by the caller), which
// the input owns and closes.  Its codec is sniffed from its first bytes as
// they come, and it is decoded like a file, concatenated members included.
// input_read then returns QEL_INPUT_AGAIN when nothing has arrived yet (an
// empty FIFO that no writer has opened yet reads so too), and input_wait
// waits up to ms milliseconds for more.  QEL_OK, or QEL_ERR_MEMORY (the
// descriptor is then the caller's still).
QEL_INTERNAL qel_status input_open_descriptor(qel_input **out, int fd);
QEL_INTERNAL void input_wait(qel_input *in, int ms);
#endif

// What input_read returns when a descriptor has nothing yet.
constexpr int64_t QEL_INPUT_AGAIN = -2;

// Borrowed bytes, read as they are (never decompressed); they must outlive
// the input.
QEL_INTERNAL qel_status input_open_memory(qel_input **out, const char *data,
                                          uint64_t len);

// Reads up to cap bytes of the document into buf: the count, 0 at the end of
// the input, -1 when reading or decoding failed (input_message says why;
// every later call gives -1 again), or QEL_INPUT_AGAIN (a descriptor only)
// when nothing can be read now.
QEL_INTERNAL int64_t input_read(qel_input *in, char *buf, uint64_t cap);

// Why the last read failed: a lowercase phrase ("compressed data ends early
// (truncated file)", "compressed data is corrupt", ...); empty while
// nothing failed.
QEL_INTERNAL const char *input_message(const qel_input *in);

// Bytes taken from the file, descriptor or memory so far (compressed bytes for
// a compressed file), and the codec being decoded.
QEL_INTERNAL uint64_t input_consumed(const qel_input *in);
QEL_INTERNAL qel_input_codec input_codec(const qel_input *in);

// Whether this build decodes the codec.
QEL_INTERNAL bool input_can_decode(qel_input_codec codec);

// Starts a thread that decodes ahead of the reader, into two buffers of
// 256 KiB, so that decompression and parsing overlap; later input_read
// calls take from those buffers (and may then be made from the thread that
// called this one only).  Only for compressed files; false (nothing
// changed) for other input or when the thread could not start.
QEL_INTERNAL bool input_decode_ahead(qel_input *in);

// Closes the file and releases the decoder (stopping and joining a thread
// decoding ahead first); null is ignored.
QEL_INTERNAL void input_close(qel_input *in);

#endif  // QELML_ENGINE_INPUT_H
