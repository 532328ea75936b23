"""End-to-end in a real browser: headless Chromium, driven by browser_driver.mjs
through playwright-core, against the program served by lighttpd on loopback,
and against the program's own HTTP address with no web server, started with
docs/http.md's command (its port and the program's path rewritten).

Usage: browser_test.py PROGRAM LIGHTTPD_TEMPLATE SCREENSHOT.png
The screenshot of the catalogue page is left at SCREENSHOT.png."""
import base64
import io
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import types
import unittest

from PIL import Image, ImageSequence

import cgi_harness as cgi
import web_server
from catalogue import PAGE_ORDER, ROWS, SECTIONS
from http_answers import program_answer
from support import built_with_gzip, test_main
from web_server import serve_program

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_driver.mjs")
HTTP_PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs",
                         "http.md")
CHROMIUM = "/usr/bin/chromium"
NODE = shutil.which("node") or "/usr/bin/node"
TEMPLATE = SCREENSHOT = None

CATALOGUE = PAGE_ORDER
HEADINGS = [heading.decode() for heading, _, _ in SECTIONS]
# Pictures of every kind: first, last, animated (87 to 89), opaque, tall,
# wide, and a number outside the catalogue.
PHP_SAMPLE = [0, 1, 8, 30, 57, 85, 87, 88, 89, 90, 100, 140, 144, 200, 208, 300, 326, 999]
STORE_SAMPLE = [0, 30, 89, 144, 326]


def single(n):
    return "/glyphor2.exe?gif=%d" % n


VISITS = ([single(30), single(999), "/glyphor2.exe?gif=STORE"]
          + ["/glyphor%d.gif" % n for n in STORE_SAMPLE]
          + ["/glyphor2.exe?gif=PHP"]
          + ["/glyphor.php?gif=%d" % n for n in PHP_SAMPLE])


def body_of(answer):
    return None if answer["body"] is None else base64.b64decode(answer["body"])


def program_pictures():
    """{number: the picture the CGI program answers for it}, for the
    catalogue and a number outside it."""
    icons = {}
    for n in CATALOGUE + [999]:
        out, status = cgi.run(query="gif=%d" % n)
        assert status == 0, n
        icons[n] = cgi.split_icon_answer(out)[1]
    return icons


class CataloguePage:
    """The catalogue page as the browser showed it: every picture decoded,
    each the program's own (a mixin: the class sets report, page and
    icon)."""

    def assertShowsCataloguePage(self, answer, shown):
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["contentType"], "text/html")
        self.assertEqual(body_of(answer), self.page)
        self.assertEqual(shown["title"], self.title())
        self.assertEqual(len(shown["images"]), 134)

    def title(self):
        return cgi.CATALOGUE_TITLE.decode("latin-1")

    def test_catalogue_page(self):
        catalogue = self.report["catalogue"]
        self.assertShowsCataloguePage(catalogue["answer"], catalogue)
        # The page carries no character set: its bytes are read as Latin-1.
        self.assertEqual(catalogue["characterSet"], "windows-1252")
        self.assertEqual(catalogue["headings"], HEADINGS)
        self.assertEqual(catalogue["rows"],
                         [[str(n), "glyphor2.exe?gif=%d" % n] for n in CATALOGUE])
        images = catalogue["images"]
        self.assertEqual([i["src"] for i in images],
                         ["glyphor2.exe?gif=%d" % n for n in CATALOGUE])
        for n, image in zip(CATALOGUE, images):
            with self.subTest(n=n):
                self.assertTrue(image["complete"])
                self.assertEqual((image["naturalWidth"], image["naturalHeight"]),
                                 (ROWS[n].width, ROWS[n].height))
        # Every image link was answered once, with its own picture.
        received = {}
        for answer in catalogue["imageAnswers"]:
            n = int(answer["url"].rsplit("?gif=", 1)[1])
            self.assertNotIn(n, received)
            self.assertEqual((answer["status"], answer["contentType"]), (200, "image/gif"), n)
            received[n] = body_of(answer)
        self.assertEqual(sorted(received), sorted(CATALOGUE))
        for n in CATALOGUE:
            self.assertEqual(received[n], self.icon[n], n)


class InTheBrowser(CataloguePage, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # What the program itself answers, run directly.
        cls.icon = program_pictures()
        out, _ = cgi.run()
        cls.page = out[out.index(b"<HTML>"):]

        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        if os.path.exists(SCREENSHOT):
            os.remove(SCREENSHOT)
        with serve_program(cgi.PROGRAM, TEMPLATE) as (server, root):
            cls.report = drive_browser(server, VISITS, SCREENSHOT)
            cls.exported = sorted(os.listdir(root))
            cls.files = {name: read_file(os.path.join(root, name))
                         for name in cls.exported if name.endswith(".gif")}
        cls.visits = {v["path"]: v for v in cls.report["visits"]}
        assert [v["path"] for v in cls.report["visits"]] == VISITS

    def assertPicture(self, visit, n):
        """The browser received picture n as image/gif and shows it."""
        answer, shown = visit["answer"], visit["shown"]
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["contentType"], "image/gif")
        self.assertEqual(body_of(answer), self.icon[n])
        self.assertEqual(answer["contentLength"], str(len(self.icon[n])))
        self.assertEqual(shown["contentType"], "image/gif")
        row = ROWS[0 if n not in ROWS else n]
        self.assertEqual(shown["images"], [{"complete": True, "naturalWidth": row.width,
                                            "naturalHeight": row.height}])

    def test_single_pictures_by_address(self):
        self.assertPicture(self.visits[single(30)], 30)
        # A number outside the catalogue gets the fallback picture 0.
        self.assertPicture(self.visits[single(999)], 999)
        self.assertEqual(self.icon[999], self.icon[0])

    def test_store_export(self):
        visit = self.visits["/glyphor2.exe?gif=STORE"]
        self.assertShowsCataloguePage(visit["answer"], visit["shown"])
        self.assertEqual(self.exported, sorted(["glyphor2.exe", "glyphor.php"]
                                               + ["glyphor%d.gif" % n for n in CATALOGUE]))
        for n in CATALOGUE:
            self.assertEqual(self.files["glyphor%d.gif" % n], self.icon[n], n)
        # The exported files, served by the web server as files.
        for n in STORE_SAMPLE:
            with self.subTest(n=n):
                self.assertPicture(self.visits["/glyphor%d.gif" % n], n)

    def test_php_export_answers_the_same_bytes(self):
        visit = self.visits["/glyphor2.exe?gif=PHP"]
        self.assertShowsCataloguePage(visit["answer"], visit["shown"])
        for n in PHP_SAMPLE:
            with self.subTest(n=n):
                answer = self.visits["/glyphor.php?gif=%d" % n]["answer"]
                self.assertEqual(answer["status"], 200)
                self.assertEqual(answer["contentType"], "image/gif")
                self.assertEqual(body_of(answer), self.icon[n])

    def test_screenshot_shows_every_picture(self):
        catalogue = self.report["catalogue"]
        scale = self.report["deviceScaleFactor"]
        self.assertEqual(scale, 2)
        shot = Image.open(SCREENSHOT).convert("RGB")
        self.assertEqual(shot.size, (catalogue["pageWidth"] * scale,
                                     catalogue["pageHeight"] * scale))
        for n, image in zip(CATALOGUE, catalogue["images"]):
            with self.subTest(n=n):
                # An animation may stand at any of its frames.
                expected = [mean_colour(frame) for frame in frames_on_white(self.icon[n])]
                # The browser smooths the enlarged picture and places it on whole
                # pixels, so its mean colour is compared, at the nearest places.
                x, y = (round(image[k] * scale) for k in ("x", "y"))
                distance = min(
                    max(abs(a - b) for a, b in zip(mean_colour(shot.crop(box)), colour))
                    for box in ((x + dx, y + dy, x + dx + ROWS[n].width * scale,
                                 y + dy + ROWS[n].height * scale)
                                for dx in (-1, 0, 1) for dy in (-1, 0, 1))
                    for colour in expected)
                self.assertLess(distance, 3, (x, y))


class StraightFromTheProgram(CataloguePage, unittest.TestCase):
    """The catalogue page from the program's own HTTP address, no web server
    between: docs/http.md's command line, with a free port and the path of a
    scratch copy of the program; the page also through /glyphor2.exe."""

    @classmethod
    def setUpClass(cls):
        cls.icon = program_pictures()
        cls.page = program_answer("")[2]
        port = web_server.free_port()
        with web_server.scratch_directory(cgi.PROGRAM) as (scratch, root):
            words = shlex.split(web_server.rewrite(
                web_server.doc_block(HTTP_PAGE, "http-run", "commands"),
                [("127.0.0.1:8080", "127.0.0.1:%d" % port),
                 ("build/glyphor2.exe", os.path.join(root, "glyphor2.exe"))]))
            settings = dict(word.split("=", 1) for word in words[:-1])
            env = dict(os.environ, **settings)
            with web_server.running(words[-1:], port, "the program", env=env, cwd=scratch):
                cls.report = drive_browser(types.SimpleNamespace(port=port, scratch=scratch),
                                           ["/glyphor2.exe"])

    def test_page_from_both_paths(self):
        visit = self.report["visits"][0]
        self.assertEqual(visit["path"], "/glyphor2.exe")
        self.assertShowsCataloguePage(visit["answer"], visit["shown"])
        self.assertTrue(all(image["complete"] for image in visit["shown"]["images"]))
        # The browser takes gzip: the page came compressed (where the build
        # compresses), and the bytes it read out of it are the program's page
        # (assertShowsCataloguePage).
        encoding = "gzip" if built_with_gzip() else None
        for answer in (self.report["catalogue"]["answer"], visit["answer"]):
            self.assertEqual(answer["contentEncoding"], encoding)


# The catalogue page visited twice in one browser, with a request between the
# two visits that marks in the server's access log where the second begins.
MARK = "/between-the-visits"
REVISIT = [MARK, "/"]


class SecondVisit(unittest.TestCase):
    """A second visit of the catalogue page fetches its pictures again only
    when the answers did not let the browser keep them: counted in the web
    server's access log, with GLYPHOR_PICTURE_MAX_AGE set for the program
    and unset."""

    @classmethod
    def setUpClass(cls):
        cls.fetched, cls.reports = {}, {}
        for max_age in (None, "3600"):
            with tempfile.TemporaryDirectory() as scratch:
                template = os.path.join(scratch, "lighttpd.conf.in")
                access_log = os.path.join(scratch, "access.log")
                with open(TEMPLATE) as f, open(template, "w") as out:
                    out.write(f.read() + counted_template_lines(access_log, max_age))
                with serve_program(cgi.PROGRAM, template) as (server, _):
                    cls.reports[max_age] = drive_browser(server, REVISIT)
                # lighttpd writes its access log out in full when it stops.
                cls.fetched[max_age] = picture_requests(access_log)

    def assertFirstVisitFetchedEveryPicture(self, max_age):
        first, _ = self.fetched[max_age]
        self.assertEqual(sorted(first), sorted("/glyphor2.exe?gif=%d" % n for n in CATALOGUE))
        answers = self.reports[max_age]["catalogue"]["imageAnswers"]
        self.assertEqual(len(answers), 134)

    def assertSecondVisitShowsEveryPicture(self, max_age):
        visit = self.reports[max_age]["visits"][1]
        self.assertEqual(visit["path"], "/")
        self.assertEqual(visit["answer"]["status"], 200)
        self.assertEqual(visit["shown"]["images"],
                         [{"complete": True, "naturalWidth": ROWS[n].width,
                           "naturalHeight": ROWS[n].height} for n in CATALOGUE])

    def test_with_max_age_the_second_visit_fetches_no_picture(self):
        self.assertFirstVisitFetchedEveryPicture("3600")
        self.assertSecondVisitShowsEveryPicture("3600")
        self.assertEqual(self.fetched["3600"][1], [])

    def test_without_max_age_the_second_visit_fetches_every_picture(self):
        self.assertFirstVisitFetchedEveryPicture(None)
        self.assertSecondVisitShowsEveryPicture(None)
        _, second = self.fetched[None]
        self.assertEqual(sorted(second), sorted("/glyphor2.exe?gif=%d" % n for n in CATALOGUE))


def counted_template_lines(access_log, max_age):
    """lighttpd lines that log every request, and hand the program the
    picture lifetime through the CGI environment."""
    lines = ['server.modules += ("mod_accesslog", "mod_setenv")',
             'accesslog.filename = "%s"' % access_log]
    if max_age is not None:
        lines.append('setenv.add-environment = ("GLYPHOR_PICTURE_MAX_AGE" => "%s")' % max_age)
    return "\n" + "\n".join(lines) + "\n"


def picture_requests(access_log):
    """The picture addresses requested before and after the mark, from
    lighttpd's access log (one request a line, the request line quoted)."""
    before, after, seen_mark = [], [], False
    with open(access_log) as f:
        for line in f:
            target = line.split('"')[1].split(" ")[1]
            if target == MARK:
                seen_mark = True
            elif target.startswith("/glyphor2.exe?gif="):
                (after if seen_mark else before).append(target)
    assert seen_mark, "the mark between the visits is not in the access log"
    return before, after


def drive_browser(server, visits, screenshot=None):
    """Runs the driver against the server, in a fresh browser profile in the
    server's scratch directory; returns its report."""
    scratch = server.scratch
    profile = os.path.join(scratch, "profile")
    os.mkdir(profile)
    plan = {"base": "http://127.0.0.1:%d" % server.port, "chromium": CHROMIUM,
            "profile": profile, "screenshot": screenshot, "visits": visits}
    plan_path = os.path.join(scratch, "plan.json")
    with open(plan_path, "w") as f:
        json.dump(plan, f)
    # The browser keeps its caches and settings in the scratch directory.
    env = dict(os.environ, HOME=scratch,
               XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               XDG_CACHE_HOME=os.path.join(scratch, "cache"))
    done = subprocess.run([NODE, DRIVER, plan_path], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=env, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("browser driver failed (status %d); for a missing "
                           "playwright-core run npm ci in the repository root"
                           % done.returncode)
    return json.loads(done.stdout)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def frames_on_white(gif):
    """The picture's frames as a page with a white background shows them."""
    with Image.open(io.BytesIO(gif)) as picture:
        for frame in ImageSequence.Iterator(picture):
            ground = Image.new("RGBA", frame.size, (255, 255, 255, 255))
            yield Image.alpha_composite(ground, frame.convert("RGBA")).convert("RGB")


def mean_colour(picture):
    pixels = list(picture.getdata())
    return [sum(p[c] for p in pixels) / len(pixels) for c in range(3)]


if __name__ == "__main__":
    test_main("PROGRAM", "TEMPLATE", "SCREENSHOT")
