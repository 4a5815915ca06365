#!/usr/bin/env bash
# Tools the benchmarks compare against that the product's own set-up does not install:
# ripgrep for the search figures. Run as root (Debian).
set -euo pipefail
command -v rg >/dev/null || apt-get install -y ripgrep
