"""End-to-end: the answers to gif values, and the catalogue page, byte for byte."""
import unittest

import catalogue
import cgi_harness as cgi
from cgi_harness import catalogue_page, error_page, icon_header, run, split_icon_answer
from request_tables import FIELD_VALUES
from support import test_main

# Byte counts of a few pictures, from the catalogue.
BYTE_COUNT = {0: 144, 1: 373, 2: 373, 3: 357, 5: 373, 7: 354, 8: 401, 30: 165, 89: 1079,
              100: 93, 326: 312, 85: 80}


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
        numbers = catalogue.NUMBERS
        self.assertEqual(len(numbers), 134)
        bodies = {}
        for n in range(-1, 352):
            out, _ = run(query="gif=%d" % n)
            head, body = split_icon_answer(out)
            bodies[n] = body
            self.assertEqual(head, icon_header(n if n in numbers else 0, len(body)), n)
            self.assertEqual(body[:6], b"GIF89a", n)
            trailer = b";" + bytes(9) if n in (88, 89) else b";"
            self.assertTrue(body.endswith(trailer), n)
        self.assertEqual(sum(len(bodies[n]) for n in numbers), 26926)
        for n in bodies:
            if n not in numbers:
                self.assertEqual(bodies[n], bodies[0], n)
        # Distinct pictures for distinct numbers.
        self.assertEqual(len({bodies[n] for n in numbers}), 134)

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
    test_main("PROGRAM")
