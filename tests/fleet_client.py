"""The fleet test's client, run inside the balancer's network namespace: a
bounded steady loop of GETs for a picture, alternating between HAProxy and
nginx, until the file named by its third argument exists (or the time limit
passes); then each host's status page, read over FastCGI from the balancer's
address. Prints one JSON document."""
import http.client
import json
import os
import sys
import time

import fastcgi_client as fcgi

HAPROXY_PORT, NGINX_PORT, STOP_FILE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
HOSTS = sys.argv[4].split(",")
PERIOD, LIMIT, MOST = 0.02, 60, 5000

results = []
connections = {}
deadline = time.monotonic() + LIMIT
while not os.path.exists(STOP_FILE) and time.monotonic() < deadline and len(results) < MOST:
    name = "haproxy" if len(results) % 2 == 0 else "nginx"
    port = HAPROXY_PORT if name == "haproxy" else NGINX_PORT
    began = time.monotonic()
    entry = {"balancer": name, "time": began}
    try:
        if name not in connections:
            connections[name] = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connections[name].request("GET", "/glyphor2.exe?gif=30")
        response = connections[name].getresponse()
        body = response.read()
        entry.update(status=response.status, host=response.getheader("X-Host", ""),
                     size=len(body), body=body[:6].decode("latin-1"))
    except (OSError, http.client.HTTPException) as e:
        entry.update(status=0, error=repr(e))
        connections.pop(name).close()
    entry["took"] = time.monotonic() - began
    results.append(entry)
    time.sleep(max(0.0, PERIOD - entry["took"]))

statuses = {}
for host in HOSTS:
    with fcgi.socket.create_connection((host, 9000), timeout=10) as sock:
        sock.sendall(fcgi.request_bytes(1, query="json", env={"SCRIPT_NAME": "/glyphor-status"}))
        records, _ = fcgi.read_records(sock, fcgi.ended(1))
        answer = fcgi.reply_of(records, 1).stdout
        statuses[host] = json.loads(answer.split(b"\r\n\r\n", 1)[1])
json.dump({"results": results, "statuses": statuses}, sys.stdout)
