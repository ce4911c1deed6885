// Keeps the OpenBLAS calls made inside a scope on the calling thread alone.
#pragma once

// libgomp's, declared here: clang's omp.h belongs to another OpenMP runtime.
extern "C" int omp_get_max_threads();
extern "C" void omp_set_num_threads(int);

namespace vek::array::cpu {

// OpenBLAS's OpenMP build sizes each call's team by the calling thread's OpenMP thread count,
// a setting of each thread that starts at one per core: a call made on a pool thread would
// start a team of its own. Inside the scope the count is 1, so the call runs on the calling
// thread; the thread's own count is put back after, for other OpenMP code it may run. Any
// thread may hold one; it must end on the thread that made it.
class SerialBlas {
 public:
  SerialBlas() : before_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SerialBlas() { omp_set_num_threads(before_); }
  SerialBlas(const SerialBlas&) = delete;
  SerialBlas& operator=(const SerialBlas&) = delete;

 private:
  int before_;
};

}  // namespace vek::array::cpu
