#include "qvx/deep_stack.hpp"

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

bool map_deep_stack() {
  void* base = mmap(nullptr, kDeepStackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mprotect(base, kDeepStackGuard, PROT_NONE) != 0) {
    munmap(base, kDeepStackSize);
    return false;
  }
  g_deep_stack_top = static_cast<char*>(base) + kDeepStackSize;
  return true;
}

}  // namespace

bool on_deep_stack(void (*fn)(void*), void* arg) noexcept {
  if (g_deep_stack != DeepStack::kReady) {
    if (g_deep_stack != DeepStack::kNotMapped) return false;
    if (!map_deep_stack()) {
      g_deep_stack = DeepStack::kUnavailable;
      return false;
    }
  }
  g_deep_stack = DeepStack::kInUse;
  qvx_call_on_stack(fn, arg, g_deep_stack_top);
  g_deep_stack = DeepStack::kReady;
  return true;
}
#else
bool on_deep_stack(void (*)(void*), void*) noexcept { return false; }
#endif

}  // namespace qvx
