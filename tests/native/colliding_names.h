// Local names that all have one and the same unkeyed FNV-1a hash: the input an
// attacker would send to a name index hashed with FNV-1a.
//
// FNV-1a is a chain of bijections on a 32-bit state, so two blocks of bytes
// that lead from one state to the same state leave every continuation equal.
// Finding one such pair per position and choosing either block of each pair
// independently gives 2^k names of equal hash.  Pairs are found by a
// birthday search over six-byte blocks; the hash function is a parameter so
// that callers pass the engine's own FNV-1a.
#ifndef QELML_TESTS_COLLIDING_NAMES_H
#define QELML_TESTS_COLLIDING_NAMES_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace colliding {

// Characters allowed after the first character of an XML name.
inline const std::string &name_chars() {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
  return chars;
}

// Six name characters for each number below 2^24: the number's bits spread
// over the first four characters (so blocks differ), the rest filled from a
// mix of it.
inline void write_block(uint32_t k, char *out) {
  const std::string &c = name_chars();
  uint64_t mix = (uint64_t(k) + 1) * 0x9E3779B97F4A7C15ULL;
  mix ^= mix >> 29;
  for (int i = 0; i < 4; ++i) out[i] = c[(k >> (6 * i)) & 63];
  for (int i = 4; i < 6; ++i) out[i] = c[(mix >> (6 * i)) & 63];
}

inline std::string block_of(uint32_t k) {
  std::string b(6, 'x');
  write_block(k, &b[0]);
  return b;
}

// hash(local) must be the full hash of a name with that local name (empty URI
// and prefix): it differs from the state after the local name by a bijection,
// so equal hashes mean equal states.  Blocks of three bytes are too short to
// collide (the multiplier spreads a small difference further than one byte
// can cancel), so the search runs over 2^18 blocks of six bytes, where about
// eight pairs are expected.
template <typename Hash>
bool find_pair(const std::string &stem, Hash hash, std::string *a,
               std::string *b) {
  const uint32_t count = uint32_t(1) << 18;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  seen.reserve(count);
  std::string probe = stem + "xxxxxx";
  for (uint32_t k = 0; k < count; ++k) {
    write_block(k, &probe[stem.size()]);
    seen.emplace_back(hash(probe), k);
  }
  std::sort(seen.begin(), seen.end());
  for (size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].first != seen[i - 1].first) continue;
    *a = block_of(seen[i - 1].second);
    *b = block_of(seen[i].second);
    return true;
  }
  return false;
}

// 2^bits distinct local names ("n" followed by bits blocks of six bytes)
// with one FNV-1a hash, in a fixed order.  Empty when a search fails.
template <typename Hash>
std::vector<std::string> fnv_colliding_locals(unsigned bits, Hash hash) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string stem = "n";
  for (unsigned k = 0; k < bits; ++k) {
    std::string a, b;
    if (!find_pair(stem, hash, &a, &b)) return {};
    pairs.emplace_back(a, b);
    stem += a;
  }
  std::vector<std::string> out;
  out.reserve(size_t(1) << bits);
  for (uint64_t m = 0; m < (uint64_t(1) << bits); ++m) {
    std::string name = "n";
    for (unsigned k = 0; k < bits; ++k)
      name += (m >> k) & 1 ? pairs[k].second : pairs[k].first;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace colliding

#endif  // QELML_TESTS_COLLIDING_NAMES_H
