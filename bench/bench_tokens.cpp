// One huge token through the event parser: CPU time, what the parser charged
// against max_memory, and the process's peak resident memory.  One case per
// run, so that the peak belongs to that case alone (tools/bench-tokens.sh
// runs the table, against the old and the new Expat).
//
//   bench_tokens KIND MIB MODE [HOLD] [MAX_MEMORY]
//     KIND   comment | attribute | pi | cdata | name
//     MIB    size of the token in MiB
//     MODE   plain (64 KiB feeds from memory) | gzip (the document written
//            gzip-compressed to a temporary file, read back in 64 KiB pieces)
//     HOLD   default | on | off: the parser's hold-back switch
//   Prints: KIND MIB MODE STATUS_NAME cpu_seconds charged_bytes
//   peak_rss_growth
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"
#include "qelml.h"

namespace {

int32_t on_start(void *, const qel_qname *, const qel_attr *, uint64_t) {
  return 0;
}
int32_t on_end(void *, const qel_qname *) { return 0; }
int32_t on_text(void *, const qel_slice *) { return 0; }
int32_t on_comment(void *, const qel_slice *) { return 0; }
int32_t on_pi(void *, const qel_slice *, const qel_slice *) { return 0; }

struct shape {
  const char *kind, *head;
  char fill;
  const char *tail;
};

const shape shapes[] = {{"comment", "<a><!--", ' ', "--></a>"},
                        {"attribute", "<a><b x='", 'v', "'/></a>"},
                        {"pi", "<a><?pi ", 'd', "?></a>"},
                        {"cdata", "<a><![CDATA[", 'c', "]]></a>"},
                        {"name", "<a><", 'n', "/></a>"}};

const shape &shape_of(const std::string &kind) {
  for (const shape &s : shapes)
    if (kind == s.kind) return s;
  std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  std::exit(2);
}

// Built in place, without temporaries, so that the process's peak before
// the parse is the document itself.
std::string make_doc(const shape &s, size_t n) {
  std::string doc;
  doc.reserve(n + 32);
  doc += s.head;
  doc.append(n, s.fill);
  doc += s.tail;
  return doc;
}

// Streams the document into a gzip file without holding it.
void write_gzip(const std::string &path, const shape &s, size_t n) {
  gzFile g = gzopen(path.c_str(), "wb6");
  gzputs(g, s.head);
  const std::string block(1 << 20, s.fill);
  for (size_t left = n; left > 0;) {
    const size_t k = left < block.size() ? left : block.size();
    gzwrite(g, block.data(), static_cast<unsigned>(k));
    left -= k;
  }
  gzputs(g, s.tail);
  gzclose(g);
}

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

long rss_kib() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KIND MIB plain|gzip [default|on|off] [MAX_MEMORY]\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const size_t mib = std::strtoul(argv[2], nullptr, 10);
  const std::string mode = argv[3];
  const std::string hold = argc > 4 ? argv[4] : "default";
  qel_options o;
  qel_options_init(&o);
  if (argc > 5) o.max_memory = std::strtoull(argv[5], nullptr, 10);
  qel_mem_use_huge_pages(0);

  const size_t chunk = 65536;
  const shape &sh = shape_of(kind);
  std::string doc;
  std::string gz_path;
  if (mode == "gzip") {
    char tmpl[] = "/tmp/qel_tokens_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    close(fd);
    gz_path = tmpl;
    write_gzip(gz_path, sh, mib << 20);
  } else {
    doc = make_doc(sh, mib << 20);
  }
  const long rss_before = rss_kib();
  const long peak_before = peak_rss_kib();

  qel_handlers h{on_start, on_end, on_text, on_comment, on_pi, nullptr};
  qel_parser *p = nullptr;
  const double t0 = cpu_seconds();
  qel_status st = qel_parser_new(&p, &o, &h, nullptr);
  if (st != QEL_OK) return 1;
  if (hold == "on") qel_parser_set_hold_back(p, 1);
  if (hold == "off") qel_parser_set_hold_back(p, 0);
  if (mode == "gzip") {
    gzFile g = gzopen(gz_path.c_str(), "rb");
    static char buf[65536];
    for (;;) {
      const int n = gzread(g, buf, sizeof buf);
      if (n <= 0) break;
      st = qel_parser_feed(p, buf, static_cast<uint64_t>(n));
      if (st != QEL_OK) break;
    }
    gzclose(g);
    unlink(gz_path.c_str());
  } else {
    for (size_t at = 0; at < doc.size() && st == QEL_OK; at += chunk) {
      const size_t n = doc.size() - at < chunk ? doc.size() - at : chunk;
      st = qel_parser_feed(p, doc.data() + at, n);
    }
  }
  if (st == QEL_OK) st = qel_parser_finish(p);
  const double t1 = cpu_seconds();
  const uint64_t charged = qel_parser_charged(p);
  qel_parser_free(p);
  const long peak = peak_rss_kib();
  // Growth over the resident size before the parse; when the parse never
  // passed the earlier peak, that earlier peak bounds it from above.
  const long growth = (peak > peak_before ? peak : peak_before) - rss_before;
  std::printf("%s %zu %s %s %.3f %llu %ld\n", kind.c_str(), mib, mode.c_str(),
              qel_status_name(st), t1 - t0,
              static_cast<unsigned long long>(charged), growth * 1024);
  return 0;
}
