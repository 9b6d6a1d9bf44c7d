#!/usr/bin/env python3
"""Every kest-motion command that README.md and docs/tool.md show with its
output prints exactly that output: a shell block followed by a plain block.
Commands that depend on the moment (live sources) or write files are not
checked here; the tests cover them. Exit 77 (skipped) without the clips."""
import os
import re
import subprocess
import sys

root, tool = sys.argv[1], sys.argv[2]
clips = os.environ.get("KEST_CLIPS_DIR") or "/var/cache/kest-clips"
if not all(os.path.exists(os.path.join(clips, c)) for c in ("vtest.avi", "tree.avi")):
    print("SKIPPED: the clips are missing (run scripts/fetch-test-clips)")
    sys.exit(77)

failures = checked = 0
for doc in ("README.md", "docs/tool.md"):
    text = open(os.path.join(root, doc)).read()
    blocks = re.findall(r"```(\w*)\n(.*?)```", text, re.S)
    for (lang, body), (next_lang, expected) in zip(blocks, blocks[1:]):
        command = body.strip()
        if lang != "sh" or next_lang != "" or "kest-motion" not in command:
            continue
        if re.search(r"udp://|rtsp://|/dev/video|--preview|--snapshots|--timeline|^scripts/", command, re.M):
            continue
        run = command.replace("build/release/tools/kest-motion", f"'{tool}' --no-progress")
        run = run.replace("/var/cache/kest-clips", clips)
        out = subprocess.run(["bash", "-c", "set -o pipefail\n" + run], capture_output=True, text=True)
        checked += 1
        if out.stdout != expected:
            failures += 1
            print(f"{doc}: the output differs for\n{command}\n--- shown\n{expected}--- printed\n{out.stdout}{out.stderr}")
print(f"{checked - failures} passed, {failures} failed")
sys.exit(1 if failures or checked == 0 else 0)
