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
// R_ext/Riconv.h uses size_t without including a header for it, so the
// standard headers come first.
// clang-format off
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <R_ext/Riconv.h>
// clang-format on

#include "qelml.h"

// Declared for the binding in rbind.h; this file needs nothing else of R
// than its iconv, so that the conformance runner can build it without R.
extern "C" qel_status rbind_encoding_hook(void *hook_data, const char *name,
                                          qel_encoding_map *map);

namespace {

// Characters are converted to UTF-32BE, one code point per four bytes.
const char target[] = "UTF-32BE";

void *const no_converter = reinterpret_cast<void *>(-1);

struct iconv_encoding {
  void *cd;
  signed char length[256];  // bytes of a character by its first byte
};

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

int32_t convert_character(void *data, const char *s) {
  const iconv_encoding *e = static_cast<const iconv_encoding *>(data);
  const unsigned char first = static_cast<unsigned char>(s[0]);
  const int n = e->length[first];
  if (n < 2) return -1;
  uint32_t code = 0;
  if (convert_bytes(e->cd, reinterpret_cast<const unsigned char *>(s),
                    static_cast<size_t>(n), &code) != probe::one) {
    return -1;
  }
  return code > 0x10FFFF ? -1 : static_cast<int32_t>(code);
}

void release_encoding(void *data) {
  iconv_encoding *e = static_cast<iconv_encoding *>(data);
  if (!e) return;
  Riconv_close(e->cd);
  std::free(e);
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

qel_status rbind_encoding_hook(void *hook_data, const char *name,
                               qel_encoding_map *map) {
  (void)hook_data;
  // No encoding's name is longer than this; iconv's alias lookup is slow on
  // names of megabytes, which a document can declare.
  if (std::strlen(name) > max_name_length) return QEL_ERR_ENCODING;
  void *cd = Riconv_open(target, name);
  if (cd == no_converter) return QEL_ERR_ENCODING;
  iconv_encoding *e =
      static_cast<iconv_encoding *>(std::malloc(sizeof(iconv_encoding)));
  if (!e) {
    Riconv_close(cd);
    return QEL_ERR_MEMORY;
  }
  e->cd = cd;
  bool multibyte = false;
  if (!describe(cd, map, e->length, &multibyte)) {
    release_encoding(e);
    for (int b = 0; b < 256; ++b) map->map[b] = -1;
    return QEL_ERR_ENCODING;
  }
  if (!multibyte) {
    // The table says everything; no conversions follow.
    release_encoding(e);
    return QEL_OK;
  }
  map->data = e;
  map->convert = convert_character;
  map->release = release_encoding;
  return QEL_OK;
}
