// Reference handling, lock guards, exceptions and argument conversion over the limited API.
#include "vek-python/py.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "vek-base/mutex.hpp"

namespace vek::py {

namespace {

// How many guards on this thread currently vouch for holding the interpreter lock. Above zero, a
// reference may be dropped directly; at zero, Ref::reset must queue it. Releasing the lock sets it
// to zero whatever the nesting, and taking it back restores the saved depth, for example 2 to 0 to
// 2.
thread_local int t_gil_count = 0;

// Never destroyed: runtime threads still drop references while the process runs its exit
// handlers, after which a destroyed list would be written to.
struct PendingDecrefs {
  Mutex mutex;
  std::vector<PyObject*> objects GUARDED_BY(mutex);
};
PendingDecrefs& g_pending = *new PendingDecrefs;
// Lets apply_pending_decrefs skip the mutex when the list is empty. Both writes happen under the
// mutex, so the flag and the list can't disagree once it is unlocked.
std::atomic<bool> g_has_pending{false};

// Null until init_panic_type succeeds; the reference is then kept for the rest of the process.
PyObject* g_panic_type = nullptr;

}  // namespace

// Reads the name as an attribute and falls back to "object" on failure. Lookup errors are cleared
// so that the caller can raise its own message.
std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<size_t>(n));
}

namespace {

// Returns null in every case, so callers can return its result directly. If the message can't be
// made into a str, for instance because it isn't valid UTF-8, that error stays pending instead of
// one of the requested type.
PyObject* raise_with(PyObject* type, std::string_view msg) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

bool wrong_kind(const char* name, std::string_view reason) {
  raise_type(fmt::format("argument '{}': {}", name, reason));
  return false;
}

}  // namespace

bool gil_held() { return t_gil_count > 0; }

// Drops the references queued by threads that didn't hold the interpreter lock; the caller must
// hold it.
void apply_pending_decrefs() {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drop;
  {
    // The list is emptied under the mutex but the objects are released after it. A decref can run
    // Python finalizers that come back into Ref::reset or this function, which would deadlock if
    // the mutex were still held.
    MutexLock lock(g_pending.mutex);
    drop.swap(g_pending.objects);
    g_has_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : drop) Py_DECREF(o);
}

void Ref::reset() {
  // The pointer is cleared first, so a finalizer that reaches this same Ref again finds it empty
  // and can't drop the reference twice.
  PyObject* o = std::exchange(p_, nullptr);
  if (!o) return;
  if (t_gil_count > 0) {
    Py_DECREF(o);
    return;
  }
  // Without the lock the count can't be touched, so the object stays alive in the list until some
  // thread next takes the lock through one of the guards.
  MutexLock lock(g_pending.mutex);
  g_pending.objects.push_back(o);
  g_has_pending.store(true, std::memory_order_release);
}

// Also true before the interpreter has been initialized.
bool finalizing() { return !Py_IsInitialized(); }

// Never returns, which its callers rely on: ensure_gil has no value to give after its handler. The
// thread's stack and the objects on it stay in place.
void hang_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// The lock taken back by a thread that released it. Only the finalizing thread itself may take
// it during finalization; any other is ended by the interpreter, so it hangs instead.
void restore_thread(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter ends such a thread with pthread_exit, which glibc carries out as a forced
    // unwind. Leaving the handler without rethrowing would abort the process, and rethrowing would
    // destroy the native frames above, so the thread stays inside the handler.
    hang_forever();
  }
}

PyGILState_STATE ensure_gil() {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    hang_forever();
  }
}

}  // namespace

Gil::Gil() {
  // With no usable interpreter the guard stays empty and its destructor does nothing, so
  // constructing a Gil doesn't by itself prove that the lock is held.
  if (finalizing()) return;
  state_ = ensure_gil();
  held_ = true;
  // Raised before the queue is drained, so that references dropped by finalizers during the drain
  // are released directly and not queued again.
  ++t_gil_count;
  apply_pending_decrefs();
}
Gil::~Gil() {
  if (!held_) return;
  --t_gil_count;
  PyGILState_Release(state_);
}

// Calls with positional arguments only; gives a new reference, or null with the exception pending.
// Python code gives up and retakes the lock while it runs, so finalization can end this thread in
// the middle of the call.
PyObject* call(PyObject* fn, PyObject* args) {
  // No native frame lies between the interpreter and this handler, so nothing is unwound.
  try {
    return PyObject_Call(fn, args, nullptr);
  } catch (abi::__forced_unwind&) {
    hang_forever();
  }
}

// Must be built with the lock held. The count goes to zero first, so a Ref dropped inside the
// scope is queued instead of being released without the lock.
NoGil::NoGil() : saved_count_(t_gil_count) {
  t_gil_count = 0;
  state_ = PyEval_SaveThread();
}
NoGil::~NoGil() {
  // The order matters: the lock must be back before the count claims it, and the count must be
  // restored before queued references are dropped.
  restore_thread(state_);
  t_gil_count = saved_count_;
  apply_pending_decrefs();
}

// The same steps as NoGil but as explicit calls, so one object can give up and retake the lock
// repeatedly. Calls must alternate: a second release in a row would overwrite the saved count with
// zero.
void GilReleaser::release() {
  saved_count_ = t_gil_count;
  t_gil_count = 0;
  state_ = PyEval_SaveThread();
}
void GilReleaser::reacquire() {
  restore_thread(state_);
  t_gil_count = saved_count_;
  apply_pending_decrefs();
}

// For calls that come from the interpreter, where the lock is already held: it only records that
// fact and drains the queue, without acquiring anything.
EntryScope::EntryScope() {
  ++t_gil_count;
  apply_pending_decrefs();
}
EntryScope::~EntryScope() { --t_gil_count; }

// ---- exceptions ----

bool init_panic_type() {
  // Repeated calls keep the first class, so exceptions raised earlier still match it. On failure
  // it returns false with the creation error pending.
  if (g_panic_type) return true;
  g_panic_type = PyErr_NewExceptionWithDoc(
      "vek_native.PanicException",
      "Raised when native code called from Python panics.\n\n"
      "Like SystemExit, it derives from BaseException, so handlers for Exception do not catch\n"
      "it and it usually propagates all the way up.",
      PyExc_BaseException, nullptr);
  return g_panic_type != nullptr;
}

PyObject* panic_type() { return g_panic_type; }

PyObject* raise(const Error& e) {
  switch (e.kind) {
    case ErrorKind::value: return raise_with(PyExc_ValueError, e.message);
    case ErrorKind::io: return raise_with(PyExc_OSError, e.message);
    case ErrorKind::type: return raise_with(PyExc_TypeError, e.message);
    case ErrorKind::runtime: break;
  }
  return raise_with(PyExc_RuntimeError, e.message);
}
PyObject* raise_runtime(std::string_view msg) { return raise_with(PyExc_RuntimeError, msg); }
PyObject* raise_value(std::string_view msg) { return raise_with(PyExc_ValueError, msg); }
PyObject* raise_type(std::string_view msg) { return raise_with(PyExc_TypeError, msg); }
PyObject* raise_panic(std::string_view msg) {
  // Creates the class on first need; if that fails, the creation error is what the caller sees.
  if (!g_panic_type && !init_panic_type()) return nullptr;
  return raise_with(g_panic_type, msg);
}

// Held through a shared pointer, so copying the C++ exception while it propagates changes no
// Python reference counts.
struct PythonBaseException::Saved {
  Ref type, value, traceback;
};

PythonBaseException PythonBaseException::take() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the pending error, so the C++ exception becomes its only carrier until restore
  // puts it back.
  PyErr_Fetch(&type, &value, &tb);
  PythonBaseException e;
  e.saved_ = std::make_shared<Saved>(Saved{Ref::steal(type), Ref::steal(value), Ref::steal(tb)});
  return e;
}

void PythonBaseException::restore() const {
  // PyErr_Restore takes ownership of what it is given, so it gets clones; the saved exception
  // stays intact and can be restored again.
  PyErr_Restore(saved_->type.clone().release(), saved_->value.clone().release(), saved_->traceback.clone().release());
}

// Turns a pending panic exception into a C++ PythonPanic with the same text, after printing the
// Python traceback. Does nothing when no panic is pending.
void resume_python_panic() {
  if (!pending_is_panic()) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "Unwrapped panic from Python code";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(c, static_cast<size_t>(n));
      Py_DECREF(s);
    }
    // A failing `__str__` leaves its own error pending; it is discarded and the default text is
    // kept.
    PyErr_Clear();
  }
  std::fputs("--- a panic exception was raised in Python code, resuming the panic ---\n", stderr);
  // Put back only so it can be printed; printing clears it, so the C++ exception is thrown with no
  // Python error pending.
  PyErr_Restore(type, value, tb);
  PyErr_PrintEx(0);  // not kept in sys.last_*, which would hold the callback's frames
  throw PythonPanic(text);
}

void rethrow_fatal_python_exception() {
  // Panics go first because their class derives from BaseException, so the next test would catch
  // them too. For example, a ValueError stays pending and the function returns, while
  // KeyboardInterrupt is thrown as PythonBaseException.
  resume_python_panic();
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw PythonBaseException::take();
}

bool pending_is_panic() {
  PyObject* t = PyErr_Occurred();
  return t && g_panic_type && PyErr_GivenExceptionMatches(t, g_panic_type);
}

// Consumes the pending exception and formats it as class name and text, such as "ValueError: bad
// id". With nothing pending it gives "Exception: <exception str() failed>".
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string name = t ? type_name(v ? v.get() : t.get()) : "Exception";
  if (v && t && !PyExceptionInstance_Check(v.get())) name = "Exception";
  std::string text = "<exception str() failed>";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t n = 0;
      const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (c) text.assign(c, static_cast<size_t>(n));
    }
    PyErr_Clear();
  }
  return fmt::format("{}: {}", name, text);
}

// ---- signatures and arguments ----

Signature Signature::parse(std::string_view text) {
  Signature sig;
  // Expects a name followed by a parenthesized list. For "f($self, a, limit=50, ids=None)" the
  // name is f, is_method is set, a is required, and limit and ids are optional. Splitting is at
  // every comma, so a default can't contain one.
  size_t open = text.find('(');
  sig.name = std::string(text.substr(0, open));
  std::string_view inner = text.substr(open + 1, text.rfind(')') - open - 1);
  size_t start = 0;
  while (start < inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    std::string_view part = inner.substr(start, comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == "$self") {
      sig.is_method = true;
    } else if (!part.empty()) {
      size_t eq = part.find('=');
      Param p;
      p.name = std::string(part.substr(0, eq));
      p.required = eq == std::string_view::npos;
      // Only whether the default is None is kept, not its value; the method body supplies it. With
      // limit=50 an explicit None is a real value that the converter then rejects, while with
      // ids=None it means absent.
      p.none_is_value = !p.required && part.substr(eq + 1) != "None";
      sig.params.push_back(std::move(p));
    }
    start = comma + 1;
  }
  return sig;
}

// Gives one slot per parameter in signature order. The pointers are borrowed from the tuple and
// the dict, so they are valid only while the caller keeps those alive. An empty result means a
// TypeError is pending.
std::optional<std::vector<PyObject*>> match_args(const Signature& sig, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> out(sig.params.size(), nullptr);
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  std::string fname = sig.is_method ? "VekRuntime." + sig.name : sig.name;
  if (static_cast<size_t>(npos) > sig.params.size()) {
    if (sig.params.empty()) {
      raise_type(fmt::format("{}() takes no arguments ({} given)", fname, npos));
    } else {
      raise_type(fmt::format("{}() takes {} positional arguments but {} were given", fname, sig.params.size(), npos));
    }
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t n = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
      if (!k) {
        // A str with lone surrogates can't be encoded as UTF-8 and ends here too, reported in the
        // same way as a key that isn't a str.
        PyErr_Clear();
        raise_type(fmt::format("{}() keywords must be strings", fname));
        return std::nullopt;
      }
      std::string_view kv(k, static_cast<size_t>(n));
      // An index equal to the parameter count means that no name matched.
      size_t idx = sig.params.size();
      for (size_t j = 0; j < sig.params.size(); ++j)
        if (sig.params[j].name == kv) idx = j;
      if (idx == sig.params.size()) {
        raise_type(fmt::format("{}() got an unexpected keyword argument '{}'", fname, kv));
        return std::nullopt;
      }
      // A slot may already be filled by position, as in f(1, a=2) where a is the first parameter.
      if (static_cast<Py_ssize_t>(idx) < npos || out[idx]) {
        raise_type(fmt::format("{}() got multiple values for argument '{}'", fname, kv));
        return std::nullopt;
      }
      out[idx] = value;
    }
  }
  std::vector<std::string> missing;
  for (size_t j = 0; j < sig.params.size(); ++j)
    if (!out[j] && sig.params[j].required) missing.push_back("'" + sig.params[j].name + "'");
  if (!missing.empty()) {
    std::string list;
    for (size_t j = 0; j < missing.size(); ++j) {
      // Builds "'a' and 'b'" for two names and "'a', 'b' and 'c'" for three.
      if (j) list += j + 1 == missing.size() ? " and " : ", ";
      list += missing[j];
    }
    raise_type(fmt::format("{}() missing {} required argument{}: {}", fname, missing.size(),
                           missing.size() == 1 ? "" : "s", list));
    return std::nullopt;
  }
  // Done after the missing check, so an explicit None counts as given. For a required parameter it
  // becomes null here, and the converters then report it as a NoneType object.
  for (size_t j = 0; j < out.size(); ++j)
    if (out[j] == Py_None && !sig.params[j].none_is_value) out[j] = nullptr;
  return out;
}

// The view points into the UTF-8 buffer held by the str object, so it must not outlive that
// object. A str that can't be encoded leaves the encoding error pending.
std::optional<std::string_view> to_str_view(PyObject* o, const char* name) {
  if (!o || !PyUnicode_Check(o)) {
    wrong_kind(name, fmt::format("'{}' object cannot be converted to 'str'", o ? type_name(o) : "NoneType"));
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return std::nullopt;
  return std::string_view(s, static_cast<size_t>(n));
}

std::optional<std::string> to_str(PyObject* o, const char* name) {
  auto s = to_str_view(o, name);
  if (!s) return std::nullopt;
  try {
    return std::string(*s);
  } catch (const std::bad_alloc&) {
    // A failed copy becomes MemoryError, so no C++ exception leaves this function for want of
    // memory.
    PyErr_NoMemory();
    return std::nullopt;
  }
}

// The outer optional is empty when an exception is pending; the inner one is empty when the
// argument was absent.
std::optional<std::optional<std::string>> to_opt_str(PyObject* o, const char* name) {
  if (!o) return std::optional<std::string>();
  auto s = to_str(o, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

namespace {

void name_pending_type_error(const char* name);

// The one conversion of unsigned arguments: any object with `__index__` (a bool, a NumPy
// integer), and OverflowError "out of range integral type conversion attempted" for a value
// outside 0..max, a negative one included.
std::optional<uint64_t> to_unsigned(PyObject* o, const char* name, uint64_t max) {
  if (!o) {
    wrong_kind(name, "'NoneType' object cannot be interpreted as an integer");
    return std::nullopt;
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    name_pending_type_error(name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error marker and the valid number 18446744073709551615, so only
  // a pending error tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
    // Negative and too large numbers both arrive as OverflowError; the original text is replaced
    // by the shared one below. A number that fits 64 bits but exceeds max, such as 4294967296 for
    // to_u32, falls through to the same message.
    PyErr_Clear();
  } else if (v <= max) {
    return static_cast<uint64_t>(v);
  }
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> to_u64(PyObject* o, const char* name) { return to_unsigned(o, name, UINT64_MAX); }

std::optional<uint32_t> to_u32(PyObject* o, const char* name) {
  auto v = to_unsigned(o, name, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<double> to_f64(PyObject* o, const char* name) {
  // Takes only floats and ints, and so also bools, True giving 1.0; an object that merely has
  // `__float__` is refused, unlike in to_opt_f32.
  if (!o || !(PyFloat_Check(o) || PyLong_Check(o))) {
    wrong_kind(name, fmt::format("must be real number, not {}", o ? type_name(o) : "NoneType"));
    return std::nullopt;
  }
  double d = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so the pending error decides. An int too large for a double ends
  // here with OverflowError.
  if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
  return d;
}

// Stricter than to_opt_bool: a NumPy bool is refused here.
std::optional<bool> to_bool(PyObject* o, const char* name) {
  if (!o || !PyBool_Check(o)) {
    wrong_kind(name, fmt::format("'{}' object cannot be converted to 'bool'", o ? type_name(o) : "NoneType"));
    return std::nullopt;
  }
  return o == Py_True;
}

namespace {

// Replaces a pending TypeError with "argument '{name}': {its text}", the first as its cause;
// any other pending error stays.
void name_pending_type_error(const char* name) {
  // Needs an exception to be pending already; callers come here only after a failed conversion.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
  std::string text = "object";
  if (Ref str = Ref::steal(PyObject_Str(v.get()))) {
    Py_ssize_t n = 0;
    if (const char* c = PyUnicode_AsUTF8AndSize(str.get(), &n)) text.assign(c, static_cast<size_t>(n));
  }
  PyErr_Clear();
  wrong_kind(name, text);
  PyObject *nt = nullptr, *nv = nullptr, *ntb = nullptr;
  // The new error is fetched and normalized to get a real instance to attach the cause to. Setting
  // the cause takes over the reference, hence the release.
  PyErr_Fetch(&nt, &nv, &ntb);
  PyErr_NormalizeException(&nt, &nv, &ntb);
  if (nv && v) PyException_SetCause(nv, v.release());
  PyErr_Restore(nt, nv, ntb);
}

// Recognizes the type by module and class name, so NumPy need not be imported; the class is called
// bool_ or bool depending on the NumPy release. Failed lookups are cleared and count as no.
bool is_numpy_bool(PyObject* o) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &n) : nullptr;
  if (!m) {
    PyErr_Clear();
    return false;
  }
  std::string t = type_name(o);
  return std::string_view(m, static_cast<size_t>(n)) == "numpy" && (t == "bool_" || t == "bool");
}

}  // namespace

std::optional<std::optional<float>> to_opt_f32(PyObject* o, const char* name) {
  if (!o) return std::optional<float>();
  // Leaves the choice of acceptable objects to Python, so anything with `__float__` or `__index__`
  // works. The result is then narrowed, so 0.1 becomes about 0.10000000149.
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    name_pending_type_error(name);
    return std::nullopt;
  }
  return std::optional<float>(static_cast<float>(d));
}

std::optional<std::optional<bool>> to_opt_bool(PyObject* o, const char* name) {
  if (!o) return std::optional<bool>();
  if (PyBool_Check(o)) return std::optional<bool>(o == Py_True);
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return std::nullopt;
    return std::optional<bool>(truth == 1);
  }
  wrong_kind(name, fmt::format("'{}' object cannot be converted to 'bool'", type_name(o)));
  return std::nullopt;
}

std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* name) {
  if (!o) {
    wrong_kind(name, "'NoneType' object cannot be converted to 'Sequence'");
    return std::nullopt;
  }
  // A str is itself a sequence, so without this test "ab" would be read as the list "a", "b".
  if (PyUnicode_Check(o)) {
    wrong_kind(name, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    wrong_kind(name, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    return std::nullopt;
  }
  // The length is only what the object claims (a subclass may claim 2^62 items), so it sizes
  // no more than a first reservation, and the items are the ones the iterator yields. A length
  // that cannot be read is passed over the same way.
  Py_ssize_t claimed = PySequence_Size(o);
  if (claimed < 0) PyErr_Clear();
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) return std::nullopt;
  std::vector<std::string> out;
  try {
    out.reserve(static_cast<size_t>(std::clamp<Py_ssize_t>(claimed, 0, 1024)));
    // The iterator returns null both at its end and on an error; the check after the loop tells
    // the two apart, so a partial list isn't returned as complete.
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      auto s = to_str(item.get(), name);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

// Gives a new reference, or null with an exception pending when the bytes aren't valid UTF-8 or
// memory runs out.
PyObject* from_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* none() { Py_RETURN_NONE; }
PyObject* from_bool(bool b) { return PyBool_FromLong(b); }
PyObject* from_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* from_str_list(const std::vector<std::string>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* s = from_str(v[i]);
    if (!s) return nullptr;
    // The list takes over the reference to s, so it isn't dropped here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  // Hands the list to the caller; until this point the Ref owns it, so an early return frees the
  // partly filled list.
  return list.release();
}

}  // namespace vek::py
