#include "qvx/threads.hpp"

#include "qvx/classes.hpp"

namespace qvx {
namespace {
LazyModule g_threading("threading");
LazyModule g_time("time");
}  // namespace

py::object make_thread(py::object target, bool daemon, const std::string& name) {
  py::dict kw;
  kw["target"] = std::move(target);
  kw["daemon"] = py::bool_(daemon);
  if (!name.empty()) kw["name"] = name;
  return g_threading.attr("Thread")(**kw);
}

py::object start_thread(std::function<void()> target, bool daemon, const std::string& name) {
  py::object fn = function("run", [target = std::move(target)]() { target(); });
  py::object t = make_thread(fn, daemon, name);
  t.attr("start")();
  return t;
}

void sleep(double seconds) { g_time.attr("sleep")(seconds); }

}  // namespace qvx
