// C++20 coroutines that run as Python coroutine objects.
//
// A coroutine operation is written as a C++ coroutine returning
// `qvx::Coroutine`; it can `co_await` any Python awaitable (a coroutine, a
// future, a task, an object with `__await__`) or another `qvx::Coroutine`, and
// `co_return`s a Python value:
//
//   qvx::Coroutine stop(py::object self) {            // parameters by value
//     py::object server = self.attr("server");
//     co_await server.attr("stop")(0);                 // delegates to its iterator
//     co_return py::none();
//   }
//
// Calling `to_python()` on the result gives a coroutine object for Python: it
// has `__await__`, `send`, `throw` and `close`, is registered as a
// `collections.abc.Coroutine`, and `asyncio.run`, `asyncio.ensure_future` and
// `await` accept it. Nothing of the body runs before the first `send`.
//
//  - An error thrown into the coroutine (a task's cancellation) is thrown into
//    the awaitable it waits on; when that ends with the error, the error is
//    raised at the `co_await` as `py::error_already_set`, and the C++ frame
//    unwinds. A C++ `catch` may handle it (C++ forbids `co_await` inside a
//    handler: note what happened and await after the handler).
//  - `close()` (and collecting a suspended coroutine) throws GeneratorExit in
//    the same way; a coroutine that awaits again after it is closed raises
//    RuntimeError "coroutine ignored GeneratorExit".
//  - A coroutine object collected without ever being started warns
//    "coroutine '<qualname>' was never awaited" (RuntimeWarning).
//  - A StopIteration escaping the body becomes RuntimeError "coroutine raised
//    StopIteration", as for a Python coroutine.
//
// Parameters must be taken by value (the frame outlives the caller's
// arguments). Python objects among them (`py::object` and its subclasses,
// `std::vector<py::object>`) are shown to the garbage collector; locals are
// not, so a reference cycle should not run only through a coroutine's locals.
//
// `coroutine_function` makes the callable that returns such coroutine
// objects; it is marked so that `asyncio.iscoroutinefunction` and
// `inspect.iscoroutinefunction` answer True.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvx/arguments.hpp"
#include "qvx/core.hpp"
#include "qvx/function.hpp"

namespace qvx {

class Coroutine;

namespace detail {

// Where a suspended C++ coroutine stands, shared with the Python object that
// drives it.
struct CoroutineState {
  py::object awaiting;  // the iterator being delegated to while suspended
  py::object sent;      // value of the awaitable, delivered at resumption
  py::object thrown;    // error instance to raise at resumption instead
  py::object result;    // the co_return value
  py::object error;     // error instance that escaped the body
  std::vector<const py::object*> params;               // Python objects among the parameters
  std::vector<const std::vector<py::object>*> param_lists;

  template <class T>
  void note_param(T& p) {
    if constexpr (std::is_base_of_v<py::object, std::remove_cv_t<T>>) {
      params.push_back(&p);
    } else if constexpr (std::is_same_v<std::remove_cv_t<T>, std::vector<py::object>>) {
      param_lists.push_back(&p);
    }
  }
};

// The iterator that `await` uses for `awaitable`, with the interpreter's own
// TypeErrors for objects that cannot be awaited.
py::object awaitable_iter(py::handle awaitable);

// Stores the error being raised by the body (called from a catch handler).
void store_escaped_error(CoroutineState& state);

}  // namespace detail

class Coroutine {
 public:
  struct promise_type : detail::CoroutineState {
    promise_type() = default;
    // Sees the frame's copies of the parameters, so the garbage collector can.
    template <class... Args>
    explicit promise_type(Args&... args) {
      (note_param(args), ...);
    }

    Coroutine get_return_object() {
      return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() { detail::store_escaped_error(*this); }

    // co_await of a Python awaitable: suspends, and the driver hands every
    // step to the awaitable's iterator until it returns or raises.
    struct Awaiter {
      promise_type* promise;
      py::object iter;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type>) noexcept { promise->awaiting = std::move(iter); }
      py::object await_resume();
    };
    // (By reference: a copy would live on, unseen, until the frame resumes.)
    Awaiter await_transform(const py::object& awaitable) {
      return Awaiter{this, detail::awaitable_iter(awaitable)};
    }
    Awaiter await_transform(Coroutine&& other);
  };
  using handle_type = std::coroutine_handle<promise_type>;

  Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Coroutine& operator=(Coroutine&& other) noexcept;
  Coroutine(const Coroutine&) = delete;
  Coroutine& operator=(const Coroutine&) = delete;
  ~Coroutine();

  // The Python coroutine object that drives this coroutine (not started).
  // `function`, when given, is the coroutine function it came from: the
  // object takes its __name__ and __qualname__ from it.
  py::object to_python(py::handle function = py::handle()) &&;

 private:
  explicit Coroutine(handle_type h) : handle_(h) {}
  handle_type handle_;
};

// The body of a coroutine function: given the bound arguments, one per
// parameter in order (defaults filled in), returns the coroutine.
using CoroutineBody = std::function<Coroutine(std::vector<py::object>)>;

// A coroutine function: the package's function-like callable whose calls
// bind their arguments to `params` (positional-or-keyword; the instance
// "self" first for a method) with the interpreter's TypeErrors, at call time,
// and return the coroutine object of `body`. `inspect.signature` shows the
// parameters; `spec.bind` decides whether it binds as a method. It is marked
// so that `asyncio.iscoroutinefunction` and `inspect.iscoroutinefunction`
// give True on every supported version.
//
//   .attr("stop", qvx::coroutine_function(spec, {{"self"}},
//        [](std::vector<py::object> v) { return stop(v[0]); }))
py::object coroutine_function(FunctionSpec spec, std::vector<Param> params, CoroutineBody body);

// The types of the coroutine object and of its `__await__` iterator in this
// extension module (each is registered as a collections.abc.Coroutine /
// Iterator once).
py::handle coroutine_type();
py::handle coroutine_wrapper_type();

}  // namespace qvx
