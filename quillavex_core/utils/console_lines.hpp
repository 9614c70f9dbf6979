// Console lines shared by the container utilities and the historian stack.
//
// Both print through Rich, which reads square-bracket tags in a text as
// markup. Text that comes from outside (container logs, engine errors,
// container and image names) is escaped first, so it is shown as it is and
// can neither restyle nor break the line around it.
#pragma once

#include <qvx/support.hpp>

#include <string>

namespace qvx_console {

inline qvx::LazyModule g_markup("rich.markup");

// `text` (any object, shown as str() of it) escaped for Rich markup.
inline py::str escaped(py::handle text) {
  return py::str(g_markup.attr("escape")(py::str(text)));
}

// "[red]Error (<type of err>): <err>[/red]", the one line by which a console
// operation reports an error it took.
inline py::str error_line(py::handle err) {
  return py::str("[red]Error (") + escaped(py::type::handle_of(err)) + py::str("): ") + escaped(err) +
         py::str("[/red]");
}

}  // namespace qvx_console
