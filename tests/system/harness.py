"""A tiny test runner for the system tests: each test is a function; the run ends with the line
'N passed, M failed' and a non-zero exit status on any failure."""
import argparse
import sys
import traceback
from concurrent.futures import ThreadPoolExecutor


def run(tests, only=None):
    passed = failed = 0
    for test in tests:
        if only and only not in test.__name__:
            continue
        try:
            test()
        except Exception:  # report every failure, keep going
            failed += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
        else:
            passed += 1
            print(f"ok   {test.__name__}")
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def parallel(fn, items, workers=4):
    """fn(item) for every item, a few at a time; every item runs, then one failure names them all."""
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {item: pool.submit(fn, item) for item in items}
    failures = []
    for item, f in futures.items():
        try:
            f.result()
        except Exception as e:  # collect, then fail once with all of them
            failures.append(f"{item}: {e!r}")
    assert not failures, "\n".join(failures)


def option_parser():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("-k", dest="only", help="run only the tests whose name contains this")
    return p


def parse_options():
    return option_parser().parse_args()
