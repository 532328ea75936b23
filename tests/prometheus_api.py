"""Prometheus's query API, as the tests read counts back through it."""
import json
import urllib.parse
import urllib.request


def query(port, expression):
    """{labels of a series without job and instance: value} now, from the
    Prometheus on 127.0.0.1:`port`."""
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (
        port, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=10) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    found = {}
    for series in answer["data"]["result"]:
        labels = {k: v for k, v in series["metric"].items()
                  if k not in ("job", "instance", "__name__")}
        found[tuple(sorted(labels.items()))] = float(series["value"][1])
    return found


def active_jobs(port):
    """The jobs of the targets that the Prometheus on 127.0.0.1:`port`
    scrapes now."""
    url = "http://127.0.0.1:%d/api/v1/targets?state=active" % port
    with urllib.request.urlopen(url, timeout=10) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    return {target["labels"]["job"] for target in answer["data"]["activeTargets"]}
