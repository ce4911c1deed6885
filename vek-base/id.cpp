// Version-4 UUIDs from a per-thread generator seeded by the OS.
#include "vek-base/id.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace vek {
namespace {

// Two 64-bit draws fill sixteen bytes, the version and variant bits are fixed, and the result is
// written as lower-case hex, from whose front the shorter ids are cut. The generator is per
// thread, so no lock is needed.
std::array<uint8_t, 16> random_uuid_bytes() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::array<uint8_t, 16> b{};
  uint64_t hi = gen(), lo = gen();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return b;
}

std::string hex(const std::array<uint8_t, 16>& b, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 15]);
  }
  return out;
}

}  // namespace

std::string uuid_v4() { return hex(random_uuid_bytes(), true); }
// These digits are bytes 0 to 5, ahead of the version digit, so all 48 bits are random.
std::string short_id() { return hex(random_uuid_bytes(), false).substr(0, 12); }
// Eight digits, a hyphen and one more digit: 36 random bits.
std::string task_id() { return uuid_v4().substr(0, 10); }

}  // namespace vek
