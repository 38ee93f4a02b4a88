// Encodings that Expat does not know itself, described to the parser through
// R's iconv.  Expat takes an encoding as a table of what each byte stands
// for, plus a conversion call for bytes that start a longer character, so
// only encodings in which the first byte of a character gives its length can
// be described: every single-byte encoding, and Shift_JIS, EUC-JP, GBK, Big5
// and their kind.  Encodings with shift states (ISO-2022-*) and those whose
// lengths depend on later bytes (GB18030) are refused, as Expat refuses every
// unknown encoding.
//
// The hook runs inside a parse, within Expat's callbacks: it must not raise an
// R error, so it takes no memory from R and reports failures as statuses.
// It runs on R's thread (the record pipe's worker asks the consumer for it)
// and describes a multibyte encoding completely, as tables of every
// character (encoding_table.h), before it returns: the conversion Expat
// then calls for each character, on whichever thread parses, reads those
// tables only and never reaches iconv.
// R_ext/Riconv.h uses size_t without including a header for it, so the
// standard headers come first.
// clang-format off
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <R_ext/Riconv.h>
// clang-format on

#include "encoding_table.h"
#include "qelml.h"

// Declared for the binding in rbind.h; this file needs nothing else of R
// than its iconv, so that the conformance runner can build it without R.
extern "C" qel_status rbind_encoding_hook(void *hook_data, const char *name,
                                          qel_encoding_map *map);
extern "C" void rbind_encoding_thread_init(void);

namespace {

// R's thread, named at load; none (no check) where nothing names it.
std::thread::id r_thread;

// Characters are converted to UTF-32BE, one code point per four bytes.
const char target[] = "UTF-32BE";

void *const no_converter = reinterpret_cast<void *>(-1);

enum class probe { one, several, incomplete, invalid };

// Converts n bytes from the initial shift state, then flushes the
// converter.  one: exactly one
// character, *code its scalar value; several: complete but not exactly one
// character (a shift sequence, or a byte giving two characters).
probe convert_bytes(void *cd, const unsigned char *bytes, size_t n,
                    uint32_t *code) {
  Riconv(cd, nullptr, nullptr, nullptr, nullptr);
  const char *in = reinterpret_cast<const char *>(bytes);
  size_t in_left = n;
  unsigned char out[16];
  char *op = reinterpret_cast<char *>(out);
  size_t out_left = sizeof out;
  errno = 0;
  const size_t r = Riconv(cd, &in, &in_left, &op, &out_left);
  if (r == static_cast<size_t>(-1)) {
    if (errno == EINVAL) return probe::incomplete;
    if (errno == E2BIG) return probe::several;
    return probe::invalid;
  }
  if (in_left != 0) return probe::incomplete;
  // Some converters hold a character back to compose it with a combining
  // mark that may follow (glibc's windows-1255 and windows-1258 do, for
  // letters): the flush writes it out.
  if (Riconv(cd, nullptr, nullptr, &op, &out_left) == static_cast<size_t>(-1))
    return probe::several;
  const size_t produced = sizeof out - out_left;
  if (produced != 4) return probe::several;
  *code = (uint32_t(out[0]) << 24) | (uint32_t(out[1]) << 16) |
          (uint32_t(out[2]) << 8) | uint32_t(out[3]);
  return probe::one;
}

// The length of the characters starting with bytes[0..have), found by
// extending with every possible next byte: 0 when no extension is valid
// (the byte never starts a character of at most four bytes), -1 when
// lengths differ or a shift state shows (the encoding cannot be described).
int length_after(void *cd, unsigned char *bytes, size_t have) {
  // Expat takes characters of up to four bytes; a byte that starts only
  // longer ones (as 0xF8 does for some converters) starts none here.
  if (have >= 4) return 0;
  bool complete = false;
  int incomplete_at = -1;
  for (int next = 0; next < 256; ++next) {
    bytes[have] = static_cast<unsigned char>(next);
    uint32_t code = 0;
    switch (convert_bytes(cd, bytes, have + 1, &code)) {
      case probe::one:
        complete = true;
        break;
      case probe::incomplete:
        if (incomplete_at < 0) incomplete_at = next;
        break;
      case probe::several:
        return -1;
      case probe::invalid:
        break;
    }
  }
  if (complete && incomplete_at >= 0) return -1;
  if (complete) return static_cast<int>(have + 1);
  if (incomplete_at < 0) return 0;
  // Longer still: follow the first continuation that kept going.
  bytes[have] = static_cast<unsigned char>(incomplete_at);
  return length_after(cd, bytes, have + 1);
}

// Bytes that ASCII uses for XML markup, names and white space must stand for
// themselves; Expat refuses any table where they do not, so there is no
// point describing the rest.
bool is_markup_ascii(int b) {
  if (b == '\t' || b == '\n' || b == '\r') return true;
  if (b < 0x20 || b > 0x7E) return false;
  return std::strchr("$@\\^`{}~", b) == nullptr;
}

// The probe that builds the tables: what iconv makes of n bytes.
int32_t probe_iconv(void *cd, const unsigned char *bytes, size_t n) {
  uint32_t code = 0;
  switch (convert_bytes(cd, bytes, n, &code)) {
    case probe::one:
      return code > 0x10FFFF ? encoding_probe_invalid
                             : static_cast<int32_t>(code);
    case probe::incomplete:
      return encoding_probe_incomplete;
    default:
      return encoding_probe_invalid;
  }
}

// Fills map from the converter; false when the encoding cannot be described.
bool describe(void *cd, qel_encoding_map *map, signed char *length,
              bool *multibyte) {
  *multibyte = false;
  for (int b = 0; b < 256; ++b) {
    unsigned char bytes[4] = {static_cast<unsigned char>(b), 0, 0, 0};
    uint32_t code = 0;
    length[b] = 0;
    map->map[b] = -1;
    switch (convert_bytes(cd, bytes, 1, &code)) {
      case probe::one:
        if (is_markup_ascii(b) && code != static_cast<uint32_t>(b))
          return false;
        // Expat takes single bytes only up to U+FFFF.
        if (code <= 0xFFFF) {
          map->map[b] = static_cast<int32_t>(code);
          length[b] = 1;
        }
        break;
      case probe::several:
        return false;
      case probe::invalid:
        if (is_markup_ascii(b)) return false;
        break;
      case probe::incomplete: {
        if (is_markup_ascii(b)) return false;
        const int n = length_after(cd, bytes, 1);
        if (n < 0) return false;
        if (n >= 2) {
          map->map[b] = -n;
          length[b] = static_cast<signed char>(n);
          *multibyte = true;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace

constexpr size_t max_name_length = 64;

void rbind_encoding_thread_init(void) { r_thread = std::this_thread::get_id(); }

qel_status rbind_encoding_hook(void *hook_data, const char *name,
                               qel_encoding_map *map) {
  (void)hook_data;
  // The record pipe's worker asks R's thread for the encoding; were the hook
  // ever called elsewhere, it must not reach R.
  if (r_thread != std::thread::id() && std::this_thread::get_id() != r_thread)
    return QEL_ERR_INTERNAL;
  // No encoding's name is longer than this; iconv's alias lookup is slow on
  // names of megabytes, which a document can declare.
  if (std::strlen(name) > max_name_length) return QEL_ERR_ENCODING;
  void *cd = Riconv_open(target, name);
  if (cd == no_converter) return QEL_ERR_ENCODING;
  signed char length[256];  // bytes of a character by its first byte
  bool multibyte = false;
  if (!describe(cd, map, length, &multibyte)) {
    Riconv_close(cd);
    for (int b = 0; b < 256; ++b) map->map[b] = -1;
    return QEL_ERR_ENCODING;
  }
  if (!multibyte) {
    // The byte table says everything; no conversions follow.
    Riconv_close(cd);
    return QEL_OK;
  }
  // Every multibyte character, converted now; the converter closes here.
  qel_encoding_table *t =
      static_cast<qel_encoding_table *>(std::malloc(sizeof *t));
  qel_status built = QEL_ERR_MEMORY;
  if (t) built = encoding_table_build(t, map, probe_iconv, cd);
  Riconv_close(cd);
  if (built != QEL_OK) {
    std::free(t);
    for (int b = 0; b < 256; ++b) map->map[b] = -1;
    return QEL_ERR_MEMORY;
  }
  map->data = t;
  map->convert = encoding_table_convert;
  map->release = encoding_table_free;
  return QEL_OK;
}
