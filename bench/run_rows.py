"""The rows of compressed sessions and of the gathered write path, on their own:

    python3 bench/run_rows.py [--quick] [--runs N] [--only ztext zrandom big4096]

    ztext     64 MiB of packet text in compression mode: wire bytes and session time
              against the uncompressed session (compress_rows.figure_compress_text)
    zrandom   a file of random bytes (1 GiB) in compression mode against plain
              (compress_rows.figure_compress_random)
    big4096   the 1 GiB file at oblksize 4096 on disk against socat -b 65536 and socat's
              default block, goal 1.0

Uses bench.py's helpers, binaries and table (build-bench, as scripts/bench builds it;
KESTD_BIN and KESTD_BENCH_TOOLS override). Run it under `offline` as scripts/bench does.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench  # noqa: E402
import compress_rows  # noqa: E402

ROWS = {
    "ztext": lambda ctx: compress_rows.figure_compress_text(ctx, bench),
    "zrandom": lambda ctx: compress_rows.figure_compress_random(ctx, bench),
    "big4096": lambda ctx: bench.bulk_rows(ctx, 4096, 1.0),
}


def main():
    bench.FIGURES.clear()
    bench.FIGURES.update(ROWS)
    bench.main()


if __name__ == "__main__":
    main()
