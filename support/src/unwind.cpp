// Threads that are ended while inside the package.
//
// A thread that tries to take the GIL back once the interpreter is
// finalizing is ended by the interpreter with pthread_exit, a forced unwind
// that runs the cleanups of every C++ frame on its stack. Those cleanups
// (destructors of py::object, of argument tuples, of gil_scoped_release)
// would free or touch Python objects without the GIL, and the unwind can
// start deep inside Python code that a package frame called: a user's daemon
// thread in a step, a decorated call or a run event when the program ends.
//
// Every module links with `--wrap=__gxx_personality_v0` (see
// support/CMakeLists.txt), so the unwinder asks the routine below, not the
// C++ runtime's, what to do at each frame of the package. A forced unwind
// never gets past the first package frame: the thread is parked there for
// good, without the GIL, and nothing the package's frames own is released
// (the process ends around it, as it does around the package's own parked
// threads). Ordinary C++ exceptions go to the runtime's routine unchanged.
#include <unwind.h>

#include "qvx/threads.hpp"

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) {
  if (actions & _UA_FORCE_UNWIND) qvx::park_forever();
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
