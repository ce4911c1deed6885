// Hash keys drawn from the operating system's generator.
#include "vek-base/hash.hpp"

#include <random>

namespace vek {

HashKey random_hash_key() {
  // Seeded once per thread from the operating system; each key after that costs two draws.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  HashKey key;
  key.k0 = gen();
  key.k1 = gen();
  return key;
}

const HashKey& process_hash_key() {
  static const HashKey key = random_hash_key();
  return key;
}

}  // namespace vek
