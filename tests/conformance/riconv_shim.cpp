// R's iconv interface over the C library's iconv, so that the runner can use
// the R binding's encoding hook without R.
#include <iconv.h>

#include <R_ext/Riconv.h>

void *Riconv_open(const char *tocode, const char *fromcode) {
  return reinterpret_cast<void *>(iconv_open(tocode, fromcode));
}

size_t Riconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
              size_t *outbytesleft) {
  return iconv(reinterpret_cast<iconv_t>(cd), const_cast<char **>(inbuf),
               inbytesleft, outbuf, outbytesleft);
}

int Riconv_close(void *cd) { return iconv_close(reinterpret_cast<iconv_t>(cd)); }
