#!/usr/bin/env bash
# Fails when a source file includes by a relative path that climbs out of its folder
# ("../http/pool.hpp"). The build holds the layers by giving each library only the include
# folders of the layers below it; a path relative to the including file would bypass that and
# let a lower layer reach an upper one unnoticed.
# Usage: scripts/check-includes.sh [DIR...]   (default: src tests fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[[ ${#dirs[@]} -gt 0 ]] || dirs=(src tests fuzz)

if found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]*\.\./' \
             --include='*.cpp' --include='*.hpp' --include='*.h' "${dirs[@]}"); then
  echo "check-includes: include by a path that leaves its folder (name the layer instead," >&2
  echo "e.g. #include \"http/pool.hpp\", which the build allows only from layers above):" >&2
  echo "$found" >&2
  exit 1
fi
