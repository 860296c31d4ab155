#!/usr/bin/python3
"""Time per request to tests/peers/fake_provider.py on a kept-alive connection, beside the
reference: the same request on a new connection each time (which no acknowledgement delay
can hold up). Both a whole reply and a streamed one; pairs of rounds alternate, medians of
the per-request times are printed with the load.

Usage: bench/fake_provider_reuse.py [requests per round] [rounds]
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "peers", "fake_provider.py")


def main():
    per_round = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = subprocess.Popen(["/usr/bin/python3", SERVER, "--exit-on-stdin-eof"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline().split()[1])
        reply = {"content": [{"type": "text", "text": "ok"}]}
        control = http.client.HTTPConnection("127.0.0.1", port)
        control.request("POST", "/_control/replies", json.dumps({"default": reply}),
                        {"Content-Type": "application/json"})
        control.getresponse().read()
        control.close()

        def request(conn, stream):
            body = json.dumps({"model": "m", "stream": stream, "messages": []})
            start = time.perf_counter()
            conn.request("POST", "/v1/messages", body, {"Content-Type": "application/json"})
            conn.getresponse().read()
            return (time.perf_counter() - start) * 1000

        def kept(stream):
            conn = http.client.HTTPConnection("127.0.0.1", port)
            request(conn, stream)  # the connection is made outside the timing
            times = [request(conn, stream) for _ in range(per_round)]
            conn.close()
            return times

        def fresh(stream):
            times = []
            for _ in range(per_round):
                start = time.perf_counter()
                conn = http.client.HTTPConnection("127.0.0.1", port)
                request(conn, stream)
                conn.close()
                times.append((time.perf_counter() - start) * 1000)
            return times

        print("fake provider, %d requests x %d rounds per form; load: %s" %
              (per_round, rounds, " ".join(open("/proc/loadavg").read().split()[:3])))
        print("%-34s %16s %20s" % ("ms per request (median)", "kept-alive", "new connection (ref)"))
        for stream in (False, True):
            ours, reference = [], []
            for _ in range(rounds):
                ours += kept(stream)
                reference += fresh(stream)
            print("%-34s %16.2f %20.2f" % ("streamed reply" if stream else "whole reply",
                                            statistics.median(ours), statistics.median(reference)))
        print("target: kept-alive no slower than a new connection (no ~40 ms stall)")
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
