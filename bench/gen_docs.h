// Deterministic benchmark documents.  The same seed always gives the same
// bytes, so figures from different machines and runs describe one input.
//
//   data    many small elements, indented: records of a data set
//   xpath   records of customers and suppliers in a default namespace, with
//           amounts in currencies, statuses, cities and coordinates: the
//           document of the XPath benchmark
//   text    long paragraphs of prose with some inline markup and references
//   attrs   empty elements carrying ten to fourteen attributes, two
//           namespaces
//   collide one root holding 2^bits empty elements whose names all have one
//           unkeyed FNV-1a hash (see tests/native/colliding_names.h)
//   distinct the same shape with ordinary distinct names of the same length
#ifndef QELML_BENCH_GEN_DOCS_H
#define QELML_BENCH_GEN_DOCS_H

#include <cstdint>
#include <string>
#include <vector>

#include "../tests/native/colliding_names.h"
#include "internal.h"

namespace gen {

// A small, fixed pseudo-random sequence (xorshift64*).
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

inline const char *word(Rng &r) {
  static const char *const words[] = {
      "the",    "of",     "and",     "data",    "river",   "model",
      "quiet",  "number", "measure", "sample",  "between", "over",
      "value",  "light",  "stone",   "market",  "because", "winter",
      "signal", "random", "through", "against", "parse",   "little",
      "north",  "garden", "letter",  "compact", "history", "window"};
  return words[r.below(sizeof words / sizeof words[0])];
}

inline std::string data_doc(size_t target) {
  Rng r(1);
  std::string s;
  s.reserve(target + 4096);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dataset>\n";
  for (uint64_t id = 1; s.size() < target; ++id) {
    s += "  <record id=\"" + std::to_string(id) + "\" type=\"";
    s += "abc"[r.below(3)];
    s += "\">\n    <name>";
    s += word(r);
    s += ' ';
    s += std::to_string(r.below(100000));
    s += "</name>\n    <value>" + std::to_string(r.below(1000000)) + "." +
         std::to_string(r.below(1000)) + "</value>\n    <tags>";
    for (uint32_t t = 0, n = 1 + r.below(3); t < n; ++t) {
      s += "<tag>";
      s += word(r);
      s += "</tag>";
    }
    s += "</tags>\n";
    if (r.below(2)) s += "    <active/>\n";
    s += "  </record>\n";
  }
  s += "</dataset>\n";
  return s;
}

inline std::string xpath_doc(size_t target) {
  static const char *const types[] = {"customer", "supplier", "partner"};
  static const char *const statuses[] = {"open", "closed", "pending"};
  static const char *const cities[] = {"Porto",  "Oslo",   "Lyon",  "Turku",
                                       "Gdansk", "Bergen", "Aarhus"};
  static const char *const currencies[] = {"EUR", "DKK", "NOK", "SEK"};
  Rng r(3);
  std::string s;
  s.reserve(target + 4096);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<dataset xmlns=\"urn:example:dataset\">\n";
  for (uint64_t id = 1; s.size() < target; ++id) {
    s += "  <record id=\"" + std::to_string(id) + "\" type=\"";
    s += types[r.below(3)];
    s += "\">\n    <name>";
    s += word(r);
    s += ' ';
    s += std::to_string(r.below(100000));
    s += "</name>\n    <amount currency=\"";
    s += currencies[r.below(4)];
    s += "\">" + std::to_string(r.below(10000)) + "." +
         std::to_string(10 + r.below(90)) + "</amount>\n    <status>";
    s += statuses[r.below(3)];
    s += "</status>\n    <city>";
    s += cities[r.below(7)];
    s += "</city>\n";
    if (r.below(4) != 0) {
      s += "    <geo><lat>" + std::to_string(r.below(90)) + "." +
           std::to_string(r.below(10000)) + "</lat><lon>" +
           std::to_string(r.below(180)) + "." + std::to_string(r.below(10000)) +
           "</lon></geo>\n";
    }
    s += "  </record>\n";
  }
  s += "</dataset>\n";
  return s;
}

inline std::string text_doc(size_t target) {
  Rng r(2);
  std::string s;
  s.reserve(target + 8192);
  s += "<?xml version=\"1.0\"?>\n<book xml:lang=\"en\">\n";
  for (uint32_t ch = 1; s.size() < target; ++ch) {
    s += "<chapter n=\"" + std::to_string(ch) + "\"><title>";
    s += word(r);
    s += ' ';
    s += word(r);
    s += "</title>\n";
    for (uint32_t p = 0, np = 4 + r.below(8); p < np; ++p) {
      s += "<p>";
      for (uint32_t w = 0, nw = 80 + r.below(500); w < nw; ++w) {
        uint32_t k = r.below(200);
        if (k == 0) {
          s += "<em>";
          s += word(r);
          s += "</em> ";
        } else if (k == 1) {
          s += "&amp; ";
        } else if (k == 2) {
          s += ".\n";
        } else {
          s += word(r);
          s += ' ';
        }
      }
      s += "</p>\n";
    }
    s += "</chapter>\n";
  }
  s += "</book>\n";
  return s;
}

inline std::string attrs_doc(size_t target) {
  Rng r(3);
  static const char *const names[] = {"id",   "kind", "x",    "y",
                                      "w",    "h",    "fill", "stroke",
                                      "name", "ref",  "unit", "scale"};
  std::string s;
  s.reserve(target + 4096);
  s += "<?xml version=\"1.0\"?>\n<items xmlns=\"urn:items\" "
       "xmlns:m=\"urn:meta\">\n";
  for (uint64_t id = 1; s.size() < target; ++id) {
    s += "<item";
    for (const char *n : names) {
      s += ' ';
      s += n;
      s += "=\"";
      if (r.below(2))
        s += std::to_string(r.below(10000));
      else
        s += word(r);
      s += '"';
    }
    for (uint32_t k = 0, n = r.below(3); k < n; ++k)
      s += " m:a" + std::to_string(k) + "=\"" + word(r) + "\"";
    s += "/>\n";
  }
  s += "</items>\n";
  return s;
}

inline std::vector<std::string> colliding_locals(unsigned bits) {
  return colliding::fnv_colliding_locals(bits, [](const std::string &local) {
    qel_qname q{{"", 0}, {local.data(), local.size()}, {"", 0}};
    return qname_hash_fnv(&q);
  });
}

inline std::string names_doc(const std::vector<std::string> &locals) {
  std::string s = "<r>";
  for (const std::string &l : locals) s += "<" + l + "/>";
  return s + "</r>";
}

// Distinct names of the given length, for comparison with colliding ones.
inline std::vector<std::string> distinct_locals(unsigned bits, size_t length) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < (uint64_t(1) << bits); ++i) {
    std::string n = "n" + std::to_string(i);
    n.resize(length, '_');
    out.push_back(n);
  }
  return out;
}

}  // namespace gen

#endif  // QELML_BENCH_GEN_DOCS_H
