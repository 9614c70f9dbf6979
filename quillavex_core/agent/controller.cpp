// Controller: the base class of scripted (non-trainable) skills.
#include <qvx/support.hpp>

PYBIND11_MODULE(controller, m) {
  m.doc() = "Base class of scripted skills.";

  qvx::ClassBuilder(m, "Controller")
      .doc("Base class of a scripted skill's implementation; subclass it.")
      .finish();
}
