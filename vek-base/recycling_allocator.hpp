// A standard allocator that keeps freed single nodes on a per-thread list and hands them out
// again: for node-based containers made and freed by the thousand (a proposal's JSON objects),
// which would otherwise go through malloc's slow paths node by node.
//
// Any thread may allocate and free. A thread keeps the nodes it frees (at most `kKeptNodes` of a
// size) once it has allocated one through its list, whichever thread made them; a thread that
// only frees keeps none. A thread's list is freed as it ends. Arrays (n > 1) go straight to
// `std::allocator`. Stateless: every instance equals every other.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace vek {

namespace detail {

// The free nodes of one size on this thread, each from `::operator new(Size)`. They are kept in
// an array rather than linked through themselves: a node freed in one proposal is mostly out of
// the cache by the next, and a list that had to read each node to find the next would wait on
// memory at every allocation, one node after another. From the array, a node some allocations
// ahead is asked for while the ones before it are used.
template <size_t Size>
class NodeList {
 public:
  static constexpr size_t kKeptNodes = 4096;
  static constexpr size_t kAskedAhead = 4;

  static void* take() {
    if (state() == State::ended) return nullptr;
    NodeList& l = local();
    if (l.count_ == 0) return nullptr;
    void* p = l.nodes_[--l.count_];
    if (l.count_ >= kAskedAhead) {
      const char* next = static_cast<const char*>(l.nodes_[l.count_ - kAskedAhead]);
      __builtin_prefetch(next, 1, 3);
      __builtin_prefetch(next + Size - 1, 1, 3);
    }
    ASAN_UNPOISON_MEMORY_REGION(p, Size);
    return p;
  }
  // False when the node must be freed by the caller: this thread has no list (it never took a
  // node, or it is ending), or its list is full.
  static bool give(void* p) {
    if (state() != State::live) return false;
    NodeList& l = local();
    if (l.count_ == kKeptNodes || (!l.nodes_ && !l.make_room())) return false;
    l.nodes_[l.count_++] = p;
    // A use of the node after it was freed still trips the address sanitizer while it waits.
    ASAN_POISON_MEMORY_REGION(p, Size);
    return true;
  }

  NodeList() { state() = State::live; }
  ~NodeList() {
    state() = State::ended;
    for (size_t i = 0; i < count_; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(nodes_[i], Size);
      ::operator delete(nodes_[i]);
    }
  }

 private:
  // Once per thread, out of line: inlined into every free, the allocation made each one save
  // more registers.
  [[gnu::cold, gnu::noinline]] bool make_room() noexcept {
    nodes_.reset(new (std::nothrow) void*[kKeptNodes]);
    return nodes_ != nullptr;
  }

  static NodeList& local() {
    thread_local NodeList list;
    return list;
  }
  enum class State : unsigned char { none, live, ended };
  // Trivially destructible, so it can still be read while the thread's other objects go.
  static State& state() {
    thread_local State s = State::none;
    return s;
  }

  std::unique_ptr<void*[]> nodes_;  // the kept nodes, the latest freed last; made at the first free
  size_t count_ = 0;
};

}  // namespace detail

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>{}.allocate(n);
    if (void* p = detail::NodeList<node_size()>::take()) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(node_size()));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>{}.deallocate(p, n);
    if (!detail::NodeList<node_size()>::give(p)) ::operator delete(p);
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }

 private:
  // Every node of one list has the same size. Worked out in the member bodies only: `T` may
  // still be incomplete where the container is declared.
  static constexpr size_t node_size() {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned nodes are not recycled");
    return sizeof(T);
  }
};

}  // namespace vek
