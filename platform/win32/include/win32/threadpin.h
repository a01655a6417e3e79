// Keeps a library loaded for as long as a thread that runs its code lives: for a library
// that may be unloaded as soon as its close returns while one of its threads is still on
// its way out (a transfer's tail, a worker left to end by itself).
//
//   std::thread worker(qv::PinnedThreadBody(&SomeFunctionOfTheLibrary, [this] { Run(); }));
#pragma once

#include <functional>

namespace qv {

// Wraps a thread's body: the library that holds `code` gets a reference of its own now, on
// the starting thread, and the thread that runs the wrapper gives it back only once it has
// wholly ended (its function returned, what it held destroyed, its thread-exit handlers run),
// from this library's code, which is never unloaded. A wrapper that never runs gives its
// reference back when its last copy goes. Code in the program itself needs no reference:
// the wrapper then runs the body as it is.
std::function<void()> PinnedThreadBody(const void* code, std::function<void()> body);

}  // namespace qv
