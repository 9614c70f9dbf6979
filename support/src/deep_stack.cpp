#include "qvx/deep_stack.hpp"

#include <Python.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

// call_on_stack(fn, arg, top): calls fn(arg) with the stack pointer at
// `top` (16-byte aligned, the high end of the stack), then returns on the
// caller's stack. The caller's stack pointer waits in the frame pointer,
// which fn preserves by the calling convention, and the frame's call frame
// information follows it, so debuggers and profilers walk from fn back into
// the caller. Nothing unwinds through it: fn catches what it raises.
extern "C" void qvx_call_on_stack(void (*fn)(void*), void* arg, void* top) __attribute__((visibility("hidden")));

#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl qvx_call_on_stack
    .hidden qvx_call_on_stack
    .type qvx_call_on_stack, @function
qvx_call_on_stack:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    movq %rdi, %rax
    movq %rsi, %rdi
    callq *%rax
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    retq
    .cfi_endproc
    .size qvx_call_on_stack, .-qvx_call_on_stack
)");
#define QVX_HAVE_STACK_SWITCH 1
#elif defined(__aarch64__)
asm(R"(
    .text
    .p2align 2
    .globl qvx_call_on_stack
    .hidden qvx_call_on_stack
    .type qvx_call_on_stack, %function
qvx_call_on_stack:
    .cfi_startproc
    hint #34
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    mov sp, x2
    mov x3, x0
    mov x0, x1
    blr x3
    mov sp, x29
    ldp x29, x30, [sp], #16
    .cfi_def_cfa sp, 0
    ret
    .cfi_endproc
    .size qvx_call_on_stack, .-qvx_call_on_stack
)");
#define QVX_HAVE_STACK_SWITCH 1
#endif

namespace qvx {

#ifdef QVX_HAVE_STACK_SWITCH
namespace {

// Protobuf's 65535 levels take about 14 MiB (210 bytes a level, measured on
// x86-64); the stack holds more than twice that for builds that take more.
// Its pages are reserved, not committed: a message of a few levels touches a
// few pages. The lowest pages are left inaccessible, so an overflow still
// faults instead of writing into whatever lies below.
constexpr size_t kDeepStackSize = size_t{64} << 20;
constexpr size_t kDeepStackGuard = size_t{64} << 10;

enum class DeepStack : uint8_t { kNotMapped, kReady, kInUse, kUnavailable };
DeepStack g_deep_stack = DeepStack::kNotMapped;  // GIL held
void* g_deep_stack_top = nullptr;
pthread_t g_deep_stack_owner;  // the thread on the stack while kInUse

// A child forked while another thread was on the stack has no such thread:
// the stack is free there. The forking thread itself is never on it (fn
// runs no Python code, so nothing forks from there), but should it be, the
// child's one thread still is, and the stack stays taken.
void free_in_child() {
  if (g_deep_stack == DeepStack::kInUse && !pthread_equal(g_deep_stack_owner, pthread_self()))
    g_deep_stack = DeepStack::kReady;
}

bool map_deep_stack() {
  void* base = mmap(nullptr, kDeepStackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mprotect(base, kDeepStackGuard, PROT_NONE) != 0) {
    munmap(base, kDeepStackSize);
    return false;
  }
  g_deep_stack_top = static_cast<char*>(base) + kDeepStackSize;
  pthread_atfork(nullptr, nullptr, &free_in_child);
  return true;
}

// The collector starts at any allocation of an object it tracks (protobuf's
// error path makes one, its exception), and with it gc.callbacks, __del__
// methods and weakref callbacks: Python code, and through it package calls,
// whose recursion guard knows only the thread's own stack, not this one. So
// it is held off while the call runs on the stack; objects allocated there
// are collected by the next collection, back on the thread's own stack.
// Before 3.10 the interpreter offers no C call for this, so the gc module's
// own C functions are called directly.
#if PY_VERSION_HEX >= 0x030A0000
int hold_off_collector() { return PyGC_Disable(); }
void resume_collector(int was_enabled) {
  if (was_enabled) PyGC_Enable();
}
#else
struct GcSwitch {
  PyCFunction fn = nullptr;
  PyObject* self = nullptr;
  PyObject* call() const { return fn(self, nullptr); }
};
struct GcSwitches {
  GcSwitch is_enabled, disable, enable;
  bool ready = false;
};
GcSwitches g_gc;  // GIL held; kept for the life of the process

bool load_gc_switches() {
  PyObject* gc = PyImport_ImportModule("gc");
  if (gc == nullptr) return false;
  auto load = [&](const char* name, GcSwitch& out) {
    PyObject* f = PyObject_GetAttrString(gc, name);
    if (f == nullptr) return false;
    const bool plain = PyCFunction_Check(f) && (PyCFunction_GET_FLAGS(f) & METH_NOARGS) != 0;
    if (plain) {
      out.fn = PyCFunction_GET_FUNCTION(f);
      out.self = PyCFunction_GET_SELF(f);
      Py_XINCREF(out.self);  // the gc module, kept
    }
    Py_DECREF(f);
    return plain;
  };
  const bool ok = load("isenabled", g_gc.is_enabled) && load("disable", g_gc.disable) && load("enable", g_gc.enable);
  Py_DECREF(gc);
  return g_gc.ready = ok;
}

// 1 or 0 as PyGC_Disable gives; -1 when the collector cannot be switched
// (then the stack is not used). An error already set stays as it was.
int hold_off_collector() {
  if (!g_gc.ready) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const bool ok = load_gc_switches();
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (!ok) return -1;
  }
  PyObject* was = g_gc.is_enabled.call();
  if (was == nullptr) return -1;
  const int enabled = was == Py_True;
  Py_DECREF(was);
  if (enabled) Py_XDECREF(g_gc.disable.call());
  return enabled;
}
void resume_collector(int was_enabled) {
  if (was_enabled == 1) Py_XDECREF(g_gc.enable.call());
}
#endif

}  // namespace

bool on_deep_stack(void (*fn)(void*), void* arg) noexcept {
  if (g_deep_stack != DeepStack::kReady) {
    if (g_deep_stack != DeepStack::kNotMapped) return false;
    if (!map_deep_stack()) {
      g_deep_stack = DeepStack::kUnavailable;
      return false;
    }
  }
  const int collector = hold_off_collector();
  if (collector < 0) return false;
  g_deep_stack = DeepStack::kInUse;
  g_deep_stack_owner = pthread_self();
  qvx_call_on_stack(fn, arg, g_deep_stack_top);
  g_deep_stack = DeepStack::kReady;
  resume_collector(collector);
  return true;
}
#else
bool on_deep_stack(void (*)(void*), void*) noexcept { return false; }
#endif

}  // namespace qvx
