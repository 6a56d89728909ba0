#!/usr/bin/env bash
# Renders each manual page as man does and fails on any warning groff gives (-ww: all of them),
# or on a page that does not render at all.
#   man_pages_test.sh PAGE...
set -euo pipefail

failed=0
for page in "$@"; do
    if ! warnings=$(groff -ww -z -man "$page" 2>&1) || [ -n "$warnings" ]; then
        echo "FAIL: $page renders with warnings:" >&2
        echo "$warnings" >&2
        failed=1
    fi
done
exit "$failed"
