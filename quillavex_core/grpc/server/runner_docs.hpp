// What the documentation of both simulator server runners says of their
// construction, run events and calls (they share ServerCommon's
// construction and the call guard), in the words of the README.
#pragma once

#include <string>

namespace {

constexpr const char* kRunnerSignature =
    "(server_impl, host, port, timeout=60, enable_historian=False,\n"
    "    enable_reflection=True, *args, **kwargs)\n";

constexpr const char* kRunnerArguments =
    R"(  server_impl: the simulator class (implementing ServerQuillavex). The
    runner's servicer makes one instance of it, with the extra positional
    `args` and the keyword arguments other than `historian_topic`.
  host, port: where it serves, exactly a str and an int (or TypeError); a
    port outside 0 to 65535 is refused with ValueError when the runner is
    built. The port is not shared with another server.
  timeout: kept as the runner's `timeout`; simulator calls carry no
    deadline.
  enable_reflection: gRPC reflection, on unless False (then
    IS_REFLECTION_ENABLED, any non-empty value, turns it back on; the
    start-up log says "Reflection Enabled? ...").
  enable_historian: accepted and not read: whether run events are sent
    depends on the environment alone (below).)";

constexpr const char* kRunnerEvents =
    R"doc(Run events come from the environment: the runner reads
HISTORIAN_MONIKER_MQTT (the historian's broker, mqtt://host:port) when it is
built. Set, its servicer enables the run-event sink with that broker
(waiting for the connection at most HISTORIAN_CONNECT_TIMEOUT seconds plus
one) and sends two run events for every call of the simulator (category
sim-grpc-req with the request, sim-grpc-res with the response, the call's
name as sub-category), with QUILLAVEX_SIM_ID as source, to the
`historian_topic` keyword argument ("events" by default). Unset, no run
events are sent, whatever `enable_historian` says, and the start-up log says
"Historian Enabled? False (set HISTORIAN_MONIKER_MQTT)".)doc";

constexpr const char* kRunnerCalls =
    R"(A simulator call that raises an Exception ends with status ABORTED carrying
its QuillavexGrpcException record; SystemExit, KeyboardInterrupt or
GeneratorExit end it with status UNKNOWN. The simulator's calls run on 100
worker threads; the server takes no compressed requests and lets one
connection open at most 50 calls at once. It holds one environment for every
client that reaches it: serve one training run at a time.)";

// The class text of the runner `runner` ("Server", "ServerEventloop"): what
// it does (`serving`), its arguments, its run events and its calls, then
// what only this runner does with them (`more`, a paragraph, or empty).
inline std::string runner_doc(const char* runner, const char* serving, const char* more) {
  std::string doc = std::string(serving) + "\n\n" + runner + kRunnerSignature + kRunnerArguments + "\n\n" +
                    kRunnerEvents + "\n\n" + kRunnerCalls;
  if (*more != '\0') doc += std::string("\n\n") + more;
  return doc;
}

}  // namespace
