"""End-to-end: the answers to gif values, and the catalogue page, byte for byte."""
import os
import sys
import unittest

import cgi_harness as cgi
from cgi_harness import run, error_page, html_page, split_icon_answer

# Byte counts of a few pictures, from the catalogue.
BYTE_COUNT = {0: 144, 1: 373, 2: 373, 3: 357, 5: 373, 7: 354, 8: 401, 30: 165, 89: 1079,
              100: 93, 326: 312, 85: 80}

SECTIONS = [(b"Smilies", 0, 8), (b"Text", 300, 326), (b"Windows", 30, 59),
            (b"Markierungen", 80, 93), (b"Extra 10x10", 100, 144), (b"Sweetie", 200, 208)]


# (query string, answer): a number is that icon; "page"; or an error text.
FIELD_VALUES = [
    (None, "page"), ("", "page"), ("gif=", "page"), ("gif=&H1E", "page"),
    ("x=1", "page"), ("gif=+", 0), ("gif=8.5", 8), ("gif=29.5", 30),
    ("gif=59.5", 0), ("gif=2.5", 2), ("gif=abc", 0), ("gif=3abc", 3),
    ("gif=1,5", 1), ("gif=-5", 0), ("gif=0", 0), ("gif=999", 0), ("gif=1e2", 100),
    ("gif=3+0", 30), ("gif=%26H1E", 30), ("gif=2147483647", 0),
    ("gif=2147483648", cgi.OVERFLOW), ("gif=1e10", cgi.OVERFLOW),
    ("gif=1e999", cgi.OVERFLOW), ("gif=STORE+", 0), ("gif=5&gif=7", 5),
    ("gif=&gif=7", 7), ("gif=store&gif=x", 0), ("GIF=3", 3), ("Gif=3", 3),
    ("gif=326", 326), ("gif=85", 85), ("gif=89", 89), ("gif=%20%2030", 30),
    ("gif=9", 0), ("gif=327", 0), ("gif=-2147483648", 0), ("gif=PHP%20", 0),
]


def catalogue_page():
    lines = [b"<table border=0>", b"<tr><td valign=top>"]
    for i, (heading, first, last) in enumerate(SECTIONS):
        if i >= 2:
            lines.append(b"</td><td valign=top>")
        lines += [b"<h2>" + heading + b"</h2>", b"<table border=1>", b"<tr>",
                  b"<th width=75>Nr</th>", b"<th width=75>Icon</th>", b"</tr>"]
        for n in range(first, last + 1):
            lines += [b"<tr>", b"<td><center>%d</center></td>" % n,
                      b"<td><center><img src='glyphor2.exe?gif=%d' border=0></center></td>" % n,
                      b"</tr>"]
        lines.append(b"</table>")
    lines += [b"</td></tr>", b"</table>"]
    return html_page(cgi.CATALOGUE_TITLE, lines)


def icon_header(n, length):
    return (b"Status: 200 OK\r\nContent-Length: %d\r\nContent-type: image/gif\r\n"
            b"Content-Disposition: filename=glyphor%d.gif\r\nConnection: close\r\n\r\n"
            % (length, n))


class Dispatch(unittest.TestCase):
    def test_field_values(self):
        page = catalogue_page()
        for query, answer in FIELD_VALUES:
            with self.subTest(query=query):
                out, status = run(query=query)
                self.assertEqual(status, 0)
                if answer == "page":
                    self.assertEqual(out, page)
                elif isinstance(answer, bytes):
                    self.assertEqual(out, error_page(answer))
                else:
                    head, body = split_icon_answer(out)
                    self.assertEqual(head, icon_header(answer, len(body)))
                    self.assertEqual(len(body), BYTE_COUNT[answer])
                    self.assertTrue(body.startswith(b"GIF89a"))
                    # Six CR LF pairs before the first picture byte.
                    self.assertEqual(head.count(b"\r\n"), 6)

    def test_every_number_answers_its_own_picture(self):
        catalogue = [n for _, first, last in SECTIONS for n in range(first, last + 1)]
        self.assertEqual(len(catalogue), 134)
        bodies = {}
        for n in range(-1, 352):
            out, _ = run(query="gif=%d" % n)
            head, body = split_icon_answer(out)
            bodies[n] = body
            self.assertEqual(head, icon_header(n if n in catalogue else 0, len(body)), n)
            self.assertEqual(body[:6], b"GIF89a", n)
            trailer = b";" + bytes(9) if n in (88, 89) else b";"
            self.assertTrue(body.endswith(trailer), n)
        self.assertEqual(sum(len(bodies[n]) for n in catalogue), 26926)
        for n in bodies:
            if n not in catalogue:
                self.assertEqual(bodies[n], bodies[0], n)
        # Distinct pictures for distinct numbers.
        self.assertEqual(len({bodies[n] for n in catalogue}), 134)

    def test_post_body_comes_before_the_query(self):
        form = {"CONTENT_TYPE": "application/x-www-form-urlencoded"}
        out, _ = run(query="gif=7", method="POST", body=b"gif=5", env=form)
        self.assertEqual(split_icon_answer(out)[0], icon_header(5, 373))
        out, _ = run(query="gif=7", method="POST", body=b"gif=5",
                     env={"CONTENT_TYPE": "multipart/form-data"})
        self.assertEqual(split_icon_answer(out)[0], icon_header(7, 354))
        # A body cut short by the client: what arrived is split.
        out, _ = run(method="POST", body=b"gif=3", env=dict(form, CONTENT_LENGTH="100"))
        self.assertEqual(split_icon_answer(out)[0], icon_header(3, 357))
        # Bytes beyond CONTENT_LENGTH are not read.
        out, _ = run(method="POST", body=b"gif=12345", env=dict(form, CONTENT_LENGTH="5"))
        self.assertEqual(split_icon_answer(out)[0], icon_header(1, 373))


class CataloguePage(unittest.TestCase):
    def test_page_is_exact(self):
        out, _ = run()
        self.assertEqual(out, catalogue_page())
        self.assertEqual(out.count(b"\r\n"), 593)
        # The page's own bytes, with the notice and version this build shows.
        self.assertEqual(len(out), 15928 + len(cgi.LEGAL_NOTICE) + len(cgi.VERSION) - len(b"2.4.0"))
        self.assertIn(b"<TITLE>" + cgi.CATALOGUE_TITLE + b"</TITLE>", out)


if __name__ == "__main__":
    cgi.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
