// A stack of the package's own for a library that recurses deeply.
//
// Protobuf serializes a message by recursing over its nested messages, up
// to 65535 levels before it gives up with an error of its own. That takes
// about 14 MiB of native stack, more than a thread's stack has (8 MiB for
// the main thread, less for threads with a set stack size). Measuring a
// message before handing it over costs a walk through protobuf's Python API,
// several times the serialization itself. So the serialization runs on a
// stack that holds protobuf's whole recursion instead: the call costs a few
// instructions more, and a message too deep for protobuf ends in protobuf's
// own error.
#pragma once

namespace qvx {

// Runs fn(arg) on the deep stack and returns true; returns false without
// running it when there is none: on a machine whose calls the switch does
// not know, when the stack cannot be mapped (a cap on the address space),
// or while it is in use. One stack serves the process: the GIL is held
// throughout, and `fn` must neither release it, nor run Python code, nor
// let a C++ exception leave it (it runs without the caller's frames below
// it). The recursion guard knows only the thread's own stack, so no Python
// code may run here: the collector, which any allocation of a tracked object
// can start (and with it gc.callbacks, __del__ methods and weakref
// callbacks), is held off while `fn` runs. A child forked while another
// thread was on the stack has it free again. Only the calling module's copy
// of the support library shares it.
bool on_deep_stack(void (*fn)(void*), void* arg) noexcept;

}  // namespace qvx
