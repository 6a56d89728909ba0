#!/usr/bin/env bash
# The documents of a program follow its options: every long option its --help prints is in its
# manual page, and Tab after "--" offers exactly the options --help prints, no more, no less.
#   docs_drift_test.sh PROGRAM MAN_PAGE COMPLETION_SCRIPT
set -euo pipefail
program=$1
man_page=$2
completion=$3
name=$(basename "$program")

# The option column of the help: a line that starts (after blanks) with a dash; its first long
# option is the one it describes (a description may name others).
help_options=$("$program" --help | awk '/^[[:space:]]+-/ {
    if (match($0, /--[a-z0-9][a-z0-9-]*/)) print substr($0, RSTART, RLENGTH) }' | sort -u)
if [ -z "$help_options" ]; then
    echo "FAIL: no long option found in the help of $name" >&2
    exit 1
fi

failed=0
for option in $help_options; do
    # In roff every dash of an option is written \- ; a longer option sharing the start (--port
    # and --port-file) does not count.
    roff=${option//-/\\-}
    if ! grep -qP "\Q$roff\E(?![a-z0-9]|\\\\-)" "$man_page"; then
        echo "FAIL: $option (from $name --help) is missing from $(basename "$man_page")" >&2
        failed=1
    fi
done

# What the completion offers after "--", as bash would ask it.
offered=$(
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    # shellcheck disable=SC1090
    source "$completion"
    function=$(complete -p "$name" | sed -E 's/.*-F ([^ ]+) .*/\1/')
    COMP_WORDS=("$name" --)
    COMP_CWORD=1
    COMP_LINE="$name --"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$name" -- "$name"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u
)
if [ "$offered" != "$help_options" ]; then
    echo "FAIL: the completion of $name and its --help disagree (< help, > completion):" >&2
    diff <(echo "$help_options") <(echo "$offered") >&2 || true
    failed=1
fi
exit "$failed"
