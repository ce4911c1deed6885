// The thin layer over the limited C API: owned references that may be dropped on any thread,
// interpreter-lock guards, exceptions, argument matching and conversion, and the guard every
// entry point runs its body under. Everything that includes Python.h lives in this folder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek-base/error.hpp"

namespace vek::py {

// How many times this thread holds the interpreter lock as far as the binding knows. Zero while
// an entry point waits with the lock released, and on threads that never took it.
bool gil_held();

// Applies reference-count changes queued by references dropped without the lock. Needs the lock.
void apply_pending_decrefs();

// An owned (strong) reference. Dropping it without the interpreter lock queues the decrement
// until the lock is next taken, so references may be released on any thread.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  // A second strong reference; needs the lock.
  Ref clone() const { return borrow(p_); }
  void reset();
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// True once the interpreter has begun to finalize. The limited API has no `Py_IsFinalizing`;
// the stable ABI's `Py_IsInitialized` turns false at the moment finalization begins.
bool finalizing();

// Blocks the calling thread until the process ends. A finalizing interpreter ends any other
// thread that asks for its lock with pthread_exit, whose unwinding would run native destructors
// and catch handlers that were never meant for it; such a thread waits here instead.
[[noreturn]] void hang_forever();

// Takes the interpreter lock for a scope on any thread (callbacks from worker threads). Once the
// interpreter is finalizing, the lock is neither taken nor released and `held()` is false: the
// caller must leave Python alone. A thread that asks just as finalization begins never gets the
// lock and hangs (see `hang_forever`).
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool held() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// PyObject_Call(fn, args, nullptr) for the callbacks: the callable may release the lock, and
// should the interpreter finalize meanwhile, the thread hangs where the interpreter would end it.
// Needs the lock.
PyObject* call(PyObject* fn, PyObject* args);

// Releases the interpreter lock for a scope on a thread that holds it; the binding's count is
// saved and zeroed, and restored (with pending decrements applied) when the scope ends.
class NoGil {
 public:
  NoGil();
  ~NoGil();
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
  int saved_count_;
};

// The two halves of NoGil for callers that cannot use a scope (the wait hooks of the bridge).
class GilReleaser {
 public:
  void release();
  void reacquire();

 private:
  PyThreadState* state_ = nullptr;
  int saved_count_ = 0;
};

// Marks the current thread as holding the lock for the duration of an entry point.
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
};

// The name of an object's type ("int", "VekRuntime").
std::string type_name(PyObject* o);

// ---- exceptions ----

// The panic exception class (derives from BaseException); created at module initialisation.
PyObject* panic_type();
bool init_panic_type();
// Set the Python exception for an error: its kind picks ValueError, OSError, TypeError or
// RuntimeError. All return nullptr for the caller to return.
PyObject* raise(const Error& e);
PyObject* raise_runtime(std::string_view msg);
PyObject* raise_value(std::string_view msg);
PyObject* raise_type(std::string_view msg);
PyObject* raise_panic(std::string_view msg);
// The pending Python exception as "TypeName: text", clearing it; for callback error texts.
std::string take_exception_text();
// True when the pending exception is the panic exception (not cleared).
bool pending_is_panic();

// A panic that left a Python callback: resumed in the native code that called it.
class PythonPanic : public Panic {
 public:
  using Panic::Panic;
};

// Thrown out of an entry point's body when the Python exception it ends with is already set (a
// refused or interrupted wait): the guard only returns nullptr.
struct PythonErrorSet {};

// An exception that is not an Exception (KeyboardInterrupt, SystemExit), raised by a callback. It
// is carried up through the native code that called the callback, which cleans up as it does for
// a failure, and the entry point raises the same object again. Not a std::exception, so no handler
// of native failures takes it for one. Copies share the exception; may be dropped on any thread.
class PythonBaseException {
 public:
  // Takes the pending exception; needs the lock.
  static PythonBaseException take();
  // Sets it as the pending exception again; needs the lock.
  void restore() const;

 private:
  struct Saved;
  std::shared_ptr<Saved> saved_;
};

// If a Python exception is pending and it is the panic exception: prints a notice and the
// traceback to stderr and throws it as a native panic. Needs the interpreter lock.
void resume_python_panic();

// What a callback raised that must end the whole call: the panic exception resumes as a native
// panic (above), any other exception that is not an Exception (KeyboardInterrupt, SystemExit)
// is thrown as a PythonBaseException. An Exception stays pending. Needs the interpreter lock.
void rethrow_fatal_python_exception();

// ---- arguments ----

struct Param {
  std::string name;
  bool required = true;
  // An optional argument whose default is a value (`limit=50`) takes None as a value, so the
  // conversion refuses it; one whose default is None takes None as not given.
  bool none_is_value = false;
};

// The parsed text signature of an entry point: "state_set($self, key, value_json)".
struct Signature {
  std::string name;
  bool is_method = false;
  std::vector<Param> params;
  static Signature parse(std::string_view text);
};

// Matches positional and keyword arguments to the signature; nullopt with TypeError set on a
// missing, unknown, repeated or surplus argument. Slots of absent arguments (and of None, unless
// the parameter's default is a value) hold nullptr. The pointers are borrowed.
std::optional<std::vector<PyObject*>> match_args(const Signature& sig, PyObject* args, PyObject* kwargs);

// Conversions; each raises TypeError "argument '{}': {}" (or OverflowError, or MemoryError) and
// returns nullopt. A sequence is read by iterating it: the length it claims is not trusted.
std::optional<std::string> to_str(PyObject* o, const char* name);
// The same text without a copy: the str object's own UTF-8 form, valid while `o` lives.
std::optional<std::string_view> to_str_view(PyObject* o, const char* name);
std::optional<std::optional<std::string>> to_opt_str(PyObject* o, const char* name);
std::optional<uint64_t> to_u64(PyObject* o, const char* name);
std::optional<uint32_t> to_u32(PyObject* o, const char* name);
std::optional<double> to_f64(PyObject* o, const char* name);
std::optional<bool> to_bool(PyObject* o, const char* name);
// Optional forms: nullptr (absent or None) gives an empty inner value. A float is anything with
// a float conversion, narrowed to 32 bits; a bool is a `bool` or a NumPy boolean scalar.
std::optional<std::optional<float>> to_opt_f32(PyObject* o, const char* name);
std::optional<std::optional<bool>> to_opt_bool(PyObject* o, const char* name);
std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* name);

// ---- results ----
PyObject* from_str(std::string_view s);
PyObject* none();
PyObject* from_bool(bool b);
PyObject* from_u64(uint64_t v);
PyObject* from_str_list(const std::vector<std::string>& v);

// Runs an entry point's body: a C++ exception (a panic) becomes the panic exception; a
// callback's PythonBaseException is raised again as it was; PythonErrorSet leaves what is set.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (const PythonBaseException& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("native code panicked");
  }
}

}  // namespace vek::py
