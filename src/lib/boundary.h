// The edge between the interpreter and native code: no C++ exception may
// cross it, because one that escapes a function the interpreter called ends
// the whole process (std::terminate).
//
// Every function installed in a method table, getter table or type slot is
// wrapped as `guarded<fn>`. An allocation failure anywhere below (std::bad_alloc,
// or a container asked to grow past its maximum size) becomes MemoryError, so
// that `except MemoryError` / `except Exception` sees it; anything else that
// escapes is an internal invariant failure (the BaseException-derived class).
// Objects stay usable afterwards: their RAII guards (access counter, worker
// slots) are released while the exception unwinds, and the caches only hold
// entries that were fully written.
#pragma once

#include <type_traits>

#include "lib/py.h"

namespace morvik::py {

// Sets the Python exception for the C++ exception being handled; returns
// nullptr. Call only from inside a catch block.
PyObject* raise_native_exception() noexcept;

// Same, as an int-returning slot expects (-1).
inline int raise_native_exception_int() noexcept {
  raise_native_exception();
  return -1;
}

template <auto Fn>
struct Guard;

template <class R, class... A, R (*Fn)(A...)>
struct Guard<Fn> {
  static R call(A... a) noexcept {
    try {
      return Fn(a...);
    } catch (...) {
      if constexpr (std::is_pointer_v<R>) {
        return static_cast<R>(raise_native_exception());
      } else {
        return static_cast<R>(raise_native_exception_int());
      }
    }
  }
};

// `guarded<fn>` has fn's signature and never lets an exception out.
template <auto Fn>
inline constexpr auto guarded = &Guard<Fn>::call;

}  // namespace morvik::py
