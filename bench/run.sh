#!/bin/sh
# The benchmark is bench/run.py; this keeps the documented command working.
exec /usr/bin/python3 "$(dirname "$0")/run.py" "$@"
