"""The catalogue's numbers and the sections of its page, defined once for
every test. The numbers come from the table of every picture that the icon
checks use (tests/icons/catalogue_table.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons"))
from catalogue_table import RANGES, ROWS  # noqa: E402,F401  (needs the path above)

# Every number of the catalogue, in ascending order: the order in which the
# STORE export writes the pictures.
NUMBERS = [n for first, last in RANGES for n in range(first, last + 1)]

# The sections of the catalogue page, in the order the page shows them:
# (heading, first number, last number).
HEADINGS = {0: b"Smilies", 300: b"Text", 30: b"Windows", 80: b"Markierungen",
            100: b"Extra 10x10", 200: b"Sweetie"}
SECTIONS = [(heading, first, dict(RANGES)[first]) for first, heading in HEADINGS.items()]

# Every number in the order of the page.
PAGE_ORDER = [n for _, first, last in SECTIONS for n in range(first, last + 1)]
