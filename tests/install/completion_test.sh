#!/usr/bin/env bash
# Runs the bash completion of both programs as bash does on Tab: the words of a command line as
# readline splits them, the cursor at its end, and what the completion offers, compared with
# what it must offer.
#   completion_test.sh TUI_COMPLETION SIM_COMPLETION
set -euo pipefail
tui_completion=$(realpath "$1")
sim_completion=$(realpath "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/bookglass-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files/sub"
touch "$work/files/a.log" "$work/files/AAPL.txt"
# Host names come from this file, not the machine's own lists.
printf '10.0.0.7 deskhost\n' >"$work/hosts"

# Prints, sorted one a line, what the completion offers for LINE (the cursor at its end).
offers() {
    local script=$1 line=$2
    (
        cd "$work/files"
        export HOME="$work" HOSTFILE="$work/hosts"
        # shellcheck disable=SC1091
        source /usr/share/bash-completion/bash_completion
        # shellcheck disable=SC1090
        source "$script"
        # Readline splits at blanks, and makes a word of each '=' (it is in COMP_WORDBREAKS).
        local word words=()
        read -ra words <<<"${line//=/ = }"
        [[ $line == *" " ]] && words+=("")
        COMP_WORDS=("${words[@]}")
        COMP_CWORD=$((${#words[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        local name=${words[0]}
        local registration
        registration=$(complete -p "$name") || exit 1
        local function=${registration#*-F }
        "${function%% *}" "$name" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
        for word in "${COMPREPLY[@]}"; do
            echo "$word"
        done | sort
    )
}

failed=0
# SCRIPT | COMMAND LINE | WHAT IT MUST OFFER (blank separated; nothing when empty)
while IFS='|' read -r which line expected; do
    [ -z "$which" ] && continue
    script=$tui_completion
    [ "$which" = sim ] && script=$sim_completion
    line=${line//FILES/$work/files}
    expected=${expected//FILES/$work/files}
    if ! got=$(offers "$script" "$line"); then
        echo "FAIL: '$line': the completion did not run" >&2
        failed=1
        continue
    fi
    got=$(echo "$got" | tr '\n' ' ' | sed 's/ $//')
    read -ra expected_words <<<"$expected"
    want=$(printf '%s\n' "${expected_words[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$line' offers [$got], expected [$want]" >&2
        failed=1
    fi
done <<'EOF_CASES'
tui|bookglass-tui --proto|--protocol
tui|bookglass-tui --chart --lu|--luld-enabled
tui|bookglass-tui MSFT --ver|--version
tui|bookglass-tui --protocol |quic ws quic-tunnel direct
tui|bookglass-tui --protocol quic|quic quic-tunnel
tui|bookglass-tui --protocol=quic-|quic-tunnel
tui|bookglass-tui --log-level |off error warn info debug trace
tui|bookglass-tui --log-level=w|warn
tui|bookglass-tui --theme |dark light mono
tui|bookglass-tui --theme l|light
tui|bookglass-tui --log-file FILES/|FILES/a.log FILES/AAPL.txt FILES/sub
tui|bookglass-tui --log-file=FILES/a|FILES/a.log
tui|bookglass-tui --host desk|deskhost
tui|bookglass-tui --depth |
tui|bookglass-tui --api-key |
tui|bookglass-tui AA|
tui|bookglass-tui --chart |
sim|bookglass-sim --send-mode |batched per-message
sim|bookglass-sim --send-mode=p|per-message
sim|bookglass-sim --quic-datagrams-per-packet |1 many
sim|bookglass-sim --port-file FILES/|FILES/a.log FILES/AAPL.txt FILES/sub
sim|bookglass-sim --ca-file FILES/s|FILES/sub
sim|bookglass-sim --no-t|--no-tunnel
sim|bookglass-sim --rate |
EOF_CASES
exit "$failed"
