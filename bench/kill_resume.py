#!/usr/bin/env python3
"""A run under --checkpoint, killed with SIGKILL at about 30%, 60% and 90% of
an uninterrupted run's time and run again each time, must print what the
uninterrupted run prints.

usage: bench/kill_resume.py TALLISK DIGITS [tallisk options...]

Each run is killed 30% of the uninterrupted time after it starts, so that
with what it took up it is about 30% further on.  Prints the pieces found on
disk at each kill, and the last run's checkpoint record from --json.
"""
import json, os, re, shutil, signal, subprocess, sys, tempfile, time

def masked(text):
    return re.sub(r"total   time = *[0-9.]+", "total   time = T", text)

def main():
    tallisk, digits, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    work = tempfile.mkdtemp(prefix="tallisk-kill-")
    folder = os.path.join(work, "ckpt")
    try:
        start = time.monotonic()
        whole = subprocess.run([tallisk, *extra, digits], capture_output=True, text=True, check=True)
        uninterrupted = time.monotonic() - start
        print(f"uninterrupted: {uninterrupted:.2f} s")
        command = [tallisk, *extra, "--checkpoint", folder, "--json", os.path.join(work, "run.json"), digits]
        for kill in (1, 2, 3):
            p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3 * uninterrupted)
            p.send_signal(signal.SIGKILL)
            p.wait()
            pieces = sorted(f for f in os.listdir(folder) if f.endswith(".ckpt"))
            print(f"kill {kill} after {0.3 * uninterrupted:.2f} s: {' '.join(pieces) or 'nothing saved'}")
        start = time.monotonic()
        last = subprocess.run(command, capture_output=True, text=True)
        print(f"last run: {time.monotonic() - start:.2f} s, exit {last.returncode}")
        record = json.load(open(os.path.join(work, "run.json")))["run"]["checkpoint"]
        print("its checkpoint record:", json.dumps(record))
        same = last.returncode == 0 and masked(last.stdout) == masked(whole.stdout)
        left = [f for f in os.listdir(folder)]
        print("same output as the uninterrupted run:", "yes" if same else "NO")
        print("left in the folder:", left or "nothing")
        return 0 if same and not left else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    sys.exit(main())
