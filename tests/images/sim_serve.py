"""The program of the test simulator image: serves the example simulator
`PointReach` (examples/point_reach_sim.py, copied beside this file) with the
package's `Server` on $HOST:$PORT, as the simulator backends give them, until
the process gets SIGTERM or SIGINT."""
import os
import signal

from point_reach_sim import PointReach

from quillavex_core.grpc.server.server import Server


def main():
    host, port = os.environ.get("HOST", "127.0.0.1"), int(os.environ.get("PORT", "1337"))
    server = Server(PointReach, host, port)
    # As the container's first process, the program ends only through these.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: server.stop())
    print(f"serving {PointReach.__name__} on {host}:{port}", flush=True)
    server.start()
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
