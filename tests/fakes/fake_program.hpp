// Fake command-line programs for C++ tests: a shell script under a given name in a folder that a
// test puts first on PATH. It records its arguments, writes the file named after "--output"
// (unless told not to), prints what it is given and exits with the given code.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vek::testing {

struct FakeBehaviour {
  int exit_code = 0;
  std::string out;  // written to standard output
  std::string err;  // written to standard error
  bool write_output = true;
  int help_exit = 0;  // the exit code of "--help"
};

// Writes `dir/name`, an executable script; its calls are recorded in `dir/name.args`, one call
// a line, arguments separated by the byte 0x1f, and its "--help" probes in `dir/name.probes`.
inline void write_fake_program(const std::filesystem::path& dir, const std::string& name, const FakeBehaviour& b) {
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::filesystem::path script = dir / name;
  std::ofstream f(script);
  f << "#!/bin/sh\n"
    << "if [ \"$1\" = --help ]; then echo probe >> " << quote((dir / (name + ".probes")).string()) << "; exit "
    << b.help_exit << "; fi\n"
    << "log=" << quote((dir / (name + ".args")).string()) << "\n"
    << "sep=$(printf '\\037'); line=''; first=1\n"
    << "for a in \"$@\"; do if [ $first = 1 ]; then line=\"$a\"; first=0; else line=\"$line$sep$a\"; fi; done\n"
    << "printf '%s\\n' \"$line\" >> \"$log\"\n"
    << "prev=''; out=''\n"
    << "for a in \"$@\"; do if [ \"$prev\" = --output ]; then out=\"$a\"; fi; prev=\"$a\"; done\n";
  if (b.write_output) f << "[ -n \"$out\" ] && printf 'fake' > \"$out\"\n";
  f << "printf '%s' " << quote(b.out) << "\n"
    << "printf '%s' " << quote(b.err) << " >&2\n"
    << "exit " << b.exit_code << "\n";
  f.close();
  chmod(script.c_str(), 0755);
}

// The recorded calls of a fake program, each its argument list.
inline std::vector<std::vector<std::string>> fake_program_calls(const std::filesystem::path& dir,
                                                                const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream f(dir / (name + ".args"));
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, '\x1f')) args.push_back(part);
    calls.push_back(args);
  }
  return calls;
}

// How often the fake was probed with "--help".
inline size_t fake_program_probes(const std::filesystem::path& dir, const std::string& name) {
  std::ifstream f(dir / (name + ".probes"));
  size_t n = 0;
  std::string line;
  while (std::getline(f, line)) ++n;
  return n;
}

// PATH with `dir` in front; the old value comes back with the object.
class PathFront {
 public:
  explicit PathFront(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  // Only `dir` (so no real program of that name can be found).
  static void only(const std::filesystem::path& dir) { setenv("PATH", dir.c_str(), 1); }
  ~PathFront() { setenv("PATH", old_.c_str(), 1); }
  PathFront(const PathFront&) = delete;
  PathFront& operator=(const PathFront&) = delete;

 private:
  std::string old_;
};

}  // namespace vek::testing
