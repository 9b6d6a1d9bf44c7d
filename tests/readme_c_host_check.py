#!/usr/bin/env python3
"""The C host README.md shows is tests/packages/consumer/motion_host.c, from
its first include to its end, so that what the tests build and run is what a
reader copies."""
import os
import re
import sys

root = sys.argv[1]
readme = open(os.path.join(root, "README.md")).read()
source = open(os.path.join(root, "tests/packages/consumer/motion_host.c")).read()
shown = re.findall(r"```c\n(.*?)```", readme, re.S)
body = source[source.index("#include"):]
if body not in shown:
    print("README.md shows no C block equal to motion_host.c from its first #include on")
    sys.exit(1)
print("README.md shows motion_host.c as it is")
