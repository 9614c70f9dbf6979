// Facts about the host: a free TCP port.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_socket("socket");

py::object get_free_port() {
  py::object sock = g_socket.attr("socket")(g_socket.attr("AF_INET"), g_socket.attr("SOCK_STREAM"));
  py::object port;
  try {
    // Port 0 on every interface: the operating system picks a port nobody holds.
    sock.attr("bind")(py::make_tuple("", 0));
    sock.attr("setsockopt")(g_socket.attr("SOL_SOCKET"), g_socket.attr("SO_REUSEADDR"), 1);
    port = sock.attr("getsockname")()[py::int_(1)];
  } QVX_RETHROW_UNWIND catch (...) {
    sock.attr("close")();
    throw;
  }
  sock.attr("close")();
  return port;
}

}  // namespace

PYBIND11_MODULE(host_tools, m) {
  m.doc() = "Host utilities.";

  qvx::def(m, "get_free_port", &get_free_port,
        "Returns a TCP port of the host that nothing is bound to now. The port is\n"
        "not reserved: bind or publish it right away.\n\n"
        "Note: this is a blocking call!");
}
