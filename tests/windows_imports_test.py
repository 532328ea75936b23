"""The Windows program needs no DLL beyond those every Windows system has.

Usage: windows_imports_test.py OBJDUMP PROGRAM
"""
import re
import subprocess
import unittest

from support import test_main

OBJDUMP = None
PROGRAM = None
# kernel32 for the platform layer, msvcrt for the C runtime the compiler's
# start-up code and library use. Both ship with every Windows system.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


class Imports(unittest.TestCase):
    def test_only_system_dlls_are_imported(self):
        dump = subprocess.run([OBJDUMP, "-p", PROGRAM], stdout=subprocess.PIPE, check=True,
                              text=True).stdout
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertIn("kernel32.dll", imported)
        self.assertLessEqual(imported, SYSTEM_DLLS)


if __name__ == "__main__":
    test_main("OBJDUMP", "PROGRAM")
