#!/usr/bin/env bash
# options.sh - what every run of the fuzz targets shares (sourced by run_all.sh
# and long_run.sh): the longest input each target is given and the seed corpus.

# fuzz_max_len NAME - the longest input for target NAME: DNS answers reach
# 64 KiB over TCP, so they get 16 KiB; every other target 4 KiB.
fuzz_max_len() {
  case $1 in
    fuzz_dns_answers) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# fuzz_seeds NAME - the seed corpus folder of target NAME
fuzz_seeds() { echo "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/${1#fuzz_}"; }
