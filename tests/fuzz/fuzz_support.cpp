// The shared checks, the allocation bound and the scratch folder of the fuzz targets.
#include "tests/fuzz/fuzz_support.hpp"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vek::fuzz {

namespace {

std::atomic<size_t> g_limit{0};  // 0: no bound armed

// `write` may take only part of the text, so the loop goes on with the rest. On an error the
// remainder is dropped.
void write_stderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs inside malloc: no allocation of its own, only write(2) and the sanitizer's stack printer.
void on_malloc(const volatile void*, size_t size) {
  // Read once, so the comparison and the message use the same limit.
  size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == 0 || size <= limit) return;
  // Disarmed before reporting, so an allocation made while the stack is printed cannot enter this
  // report again.
  g_limit.store(0);
  char line[160];
  // The fixed text is 63 characters and each number has at most 20 digits, so the longest line,
  // 103, fits the buffer.
  int n = std::snprintf(line, sizeof line, "fuzz check failed: one allocation of %zu bytes exceeds the bound %zu\n",
                        size, limit);
  write_stderr(std::string_view(line, n > 0 ? static_cast<size_t>(n) : 0));
  __sanitizer_print_stack_trace();
  std::abort();
}

void on_free(const volatile void*) {}

// Initialised for its side effect: the hooks go in during static initialisation and stay in,
// returning early while the limit is 0.
[[maybe_unused]] const bool g_hooks_installed = [] {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return true;
}();

}  // namespace

void check(bool ok, std::string_view what, std::string_view detail) {
  if (ok) return;
  // Disarmed first because the strings built below may be large; otherwise the allocation hook
  // could stop the process with its own message instead of this one.
  g_limit.store(0);
  std::string line = "fuzz check failed: " + std::string(what);
  if (!detail.empty()) line += ": " + std::string(detail);
  line += "\n";
  write_stderr(line);
  std::abort();
}

AllocationBound::AllocationBound(size_t input_size, size_t per_byte, size_t fixed) {
  // With the default arguments, a 100-byte input gives 1048576 + 64 * 100 = 1054976 bytes. There
  // is one limit for the process, so bounds do not nest: a second one replaces the first, and its
  // end disarms both.
  g_limit.store(fixed + per_byte * input_size);
}

AllocationBound::~AllocationBound() { g_limit.store(0); }

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "vek-fuzz-XXXXXX").string();
    // `mkdtemp` fills in the X characters in place, so the path is built from `templ` only
    // afterwards.
    check(::mkdtemp(templ.data()) != nullptr, "mkdtemp of the scratch folder");
    std::filesystem::path p(templ);
    // Keeps its own copy of the path: `dir` finishes construction later and is therefore destroyed
    // before this object.
    static struct Remover {
      std::filesystem::path p;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } remover{p};
    return p;
  }();
  return dir;
}

std::filesystem::path write_scratch(std::string_view name, std::string_view bytes) {
  std::filesystem::path p = scratch_dir() / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check so that a failed flush also shows in the stream's state.
  f.close();
  check(static_cast<bool>(f), "write of a scratch file", p.string());
  return p;
}

}  // namespace vek::fuzz
