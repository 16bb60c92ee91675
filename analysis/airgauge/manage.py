"""The management tool: `python -m airgauge.manage SUB-COMMAND ...`; here only `browser`."""

import sys

EXIT_USAGE = 64


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "browser":
        from . import browser_helper
        return browser_helper.main(argv[1:])
    sys.stderr.write("usage: python -m airgauge.manage browser ...\n")
    return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
