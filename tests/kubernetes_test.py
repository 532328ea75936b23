"""docs/kubernetes.yaml played by `podman kube play`: the Deployment's two
replicas run, each ready and alive by its probes (an HTTP GET of the ping,
made in the pod's network namespace as a kubelet makes an httpGet probe),
confined as the manifest says (its account, a read-only root, no
capability, no privilege to gain, its memory limit), and each answers as the
CGI program does over HTTP and over FastCGI, also through nginx with the
lines of the ConfigMap of docs/kubernetes-nginx.yaml.

The pods run with no network of their own (`--network none`) and are
reached inside their network namespaces, on their own 127.0.0.1: podman 4.3
publishes every containerPort on the host's wildcard address when no
hostPort is given, which the tests must not do, so the container's `ports`
are left out of the copy that is played. (podman 4.3 also turns a probe
into a shell command for its health check, which an image without a shell
cannot run: the test makes the probes' requests itself.) At the end the
page's `podman kube down` takes the pods down.

Usage: kubernetes_test.py PROGRAM"""
import json
import os
import shutil
import subprocess
import unittest

import yaml

import cgi_harness as cgi
import http_answers
import podman as pm
import web_server
from cgi_harness import over_fastcgi
from processes import children, status_fields
from support import read_to_end, test_main, wait_until

PROGRAM = None
MANIFEST = os.path.join(pm.SOURCE, "docs", "kubernetes.yaml")
NGINX_MANIFEST = os.path.join(pm.SOURCE, "docs", "kubernetes-nginx.yaml")
PAGE = os.path.join(pm.SOURCE, "docs", "container.md")
PORTS = """\
          ports:
            - name: http
              containerPort: 8080
            - name: fastcgi
              containerPort: 9000
"""
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class Played(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = pm.Podman()
        try:
            cls.store.build_image(PROGRAM)
            with open(MANIFEST) as f:
                text = f.read()
            cls.documents = {d["kind"]: d for d in yaml.safe_load_all(text)}
            cls.played = os.path.join(cls.store.scratch, "kubernetes.yaml")
            with open(cls.played, "w") as f:
                f.write(web_server.rewrite(text, [(PORTS, "")]))
            cls.store.run("kube", "play", "--network", "none", cls.played)
        except BaseException:
            cls.store.__exit__()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            # docs/container.md's command takes the played pods down.
            command = web_server.rewrite(web_server.doc_block(PAGE, "container-kube-down",
                                                              "commands"),
                                         [("docs/kubernetes.yaml", cls.played)])
            done = subprocess.run(["bash", "-c", command], env=cls.store.env,
                                  capture_output=True, text=True, timeout=120)
            pods = cls.store.run("pod", "ps", "--quiet").stdout.split()
            assert (done.returncode, pods) == (0, []), (done.returncode, done.stderr, pods)
        finally:
            cls.store.__exit__()

    def containers(self):
        """{container name: its inspection} of the pods' glyphor containers
        that run."""
        return {c["Names"][0]: self.store.inspect(c["Id"])
                for c in json.loads(self.store.run("ps", "--format", "json").stdout)
                if not c["IsInfra"]}

    def test_two_replicas_ready(self):
        spec = self.documents["Deployment"]["spec"]["template"]["spec"]["containers"][0]
        probes = [spec["readinessProbe"]["httpGet"], spec["livenessProbe"]["httpGet"]]
        self.assertEqual(probes, [{"path": "/ping", "port": 8080}] * 2)
        self.assertTrue(wait_until(lambda: len(self.containers()) == 2, timeout=30))
        containers = self.containers()
        self.assertEqual(sorted(containers), ["glyphor-pod-0-glyphor", "glyphor-pod-1-glyphor"])
        for pod, container in containers.items():
            with self.subTest(pod=pod):
                name = container["Name"]
                self.assertTrue(wait_until(lambda: self.store.listening(name, 8080), timeout=30))
                for probe in probes:
                    # A kubelet counts any status from 200 to 399 as passed.
                    answer = pm.inside(container["State"]["Pid"], lambda: http_answers.http_get(
                        probe["port"], probe["path"].lstrip("/")))
                    self.assertEqual(answer, (200, "text/plain", b"pong\n"))

    def test_confined(self):
        limits = self.documents["Deployment"]["spec"]["template"]["spec"]["containers"][0][
            "resources"]["limits"]
        self.assertEqual(limits["memory"], "64Mi")
        for pod, container in self.containers().items():
            with self.subTest(pod=pod):
                self.assertTrue(container["HostConfig"]["ReadonlyRootfs"])
                self.assertEqual(container["HostConfig"]["Memory"], 64 * 1024 * 1024)
                pid = container["State"]["Pid"]
                for each in [pid] + children(pid):
                    fields = status_fields(each)
                    self.assertEqual(fields["Uid"].split(), ["65532"] * 4)
                    self.assertEqual(int(fields["CapEff"], 16), 0)
                    self.assertEqual(int(fields["CapBnd"], 16), 0)
                    self.assertEqual(fields["NoNewPrivs"], "1")

    def test_answers_through_each(self):
        self.assertTrue(wait_until(lambda: len(self.containers()) == 2, timeout=30))
        for pod, container in self.containers().items():
            pid = container["State"]["Pid"]
            self.assertTrue(wait_until(lambda: self.store.listening(container["Name"]),
                                       timeout=30))
            self.assertTrue(wait_until(lambda: self.store.listening(container["Name"], 8080),
                                       timeout=30))
            for query in ("gif=30", None, "gif=1e10", "gif=STORE"):
                with self.subTest(pod=pod, query=query):
                    expected = cgi.run(query=query)[0] if query != "gif=STORE" else \
                        cgi.error_page(cgi.EXPORTS_OFF)
                    sock = pm.connect_inside(pid, 9000)
                    with sock:
                        reply = pm.fcgi_request(None, sock=sock, query=query)
                    self.assertEqual(reply.stdout, over_fastcgi(expected))
            for target in http_answers.PROGRAM_TARGETS:
                with self.subTest(pod=pod, target=target):
                    self.assertEqual(pm.inside(pid, lambda: http_answers.http_get(8080, target)),
                                     http_answers.program_answer(target))

    def test_nginx_of_the_config_map(self):
        # nginx with the ConfigMap's file in the first pod's network
        # namespace, where the Service's name stands for the pod itself (its
        # port 8080 is the program's: nginx listens on another).
        pod = self.containers()["glyphor-pod-0-glyphor"]
        self.assertTrue(wait_until(lambda: self.store.listening(pod["Name"]), timeout=30))
        scratch = os.path.join(self.store.scratch, "nginx")
        os.makedirs(scratch)
        shutil.copy("/etc/nginx/fastcgi_params", scratch)
        with open(NGINX_MANIFEST) as f:
            config_map = yaml.safe_load(f)
        self.assertEqual(config_map["kind"], "ConfigMap")
        site = web_server.rewrite(config_map["data"]["glyphor.conf"], [
            ("server glyphor:9000;", "server 127.0.0.1:9000;"),
            ("listen 80 default_server;", "listen 127.0.0.1:8081 default_server;")])
        with open(os.path.join(scratch, "nginx.conf"), "w") as f:
            f.write("daemon off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events {}\nhttp {\n  access_log off;\n%s}\n"
                    % (scratch, scratch, web_server.indented(site, 2)))
        nginx = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % pod["State"]["Pid"],
                                  NGINX, "-p", scratch, "-c", "nginx.conf"],
                                 stdin=subprocess.DEVNULL)
        try:
            def get():
                sock = pm.connect_inside(pod["State"]["Pid"], 8081)
                with sock:
                    sock.sendall(b"GET /glyphor2.exe?gif=30 HTTP/1.0\r\n\r\n")
                    return read_to_end(sock)

            self.assertTrue(wait_until(lambda: self.listening_nginx(pod), timeout=10))
            head, body = get().split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
            self.assertEqual(body, cgi.split_icon_answer(cgi.run(query="gif=30")[0])[1])
        finally:
            nginx.terminate()
            nginx.wait(timeout=10)

    def listening_nginx(self, pod):
        try:
            pm.connect_inside(pod["State"]["Pid"], 8081).close()
            return True
        except OSError:
            return False


if __name__ == "__main__":
    pm.skip_unless_available()
    test_main("PROGRAM")
