#!/usr/bin/env bash
# Fails, naming each file and line, when a C++ source of the tree is not formatted by the
# tree's .clang-format.
set -euo pipefail
cd "$1"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
