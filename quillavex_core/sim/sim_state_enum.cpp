// The states of one simulator, from its request to its stop.
#include <qvx/support.hpp>

PYBIND11_MODULE(sim_state_enum, m) {
  m.doc() = "The states of one simulator instance.";
  qvx::make_str_enum(m, "SimStatus",
                     {
                         {"SIM_REQUESTED", "sim-requested"},
                         {"SIM_AWAIT_SCALE_OUT", "sim-await-scale-out"},
                         {"SIM_SCHEDULED", "sim-scheduled"},
                         {"SIM_CREATING", "sim-creating"},
                         {"SIM_INITIALIZING", "sim-initializing"},
                         {"SIM_STARTED", "sim-started"},
                         {"SIM_CLIENT_CONNECTED", "sim-client-connected"},
                         {"SIM_CLIENT_DISCONNECTED", "sim-client-disconnected"},
                         {"SIM_STOPPING", "sim-stopping"},
                         {"SIM_STOPPED", "sim-stopped"},
                     });
}
