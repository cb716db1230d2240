#!/usr/bin/env bash
# A newcomer's first start: a fresh data directory, the demo mailbox, no local model answering.
# Times the page from its opening (as the launcher opens the browser, once it listens) to the
# demo's sorted mail in its tabs. Goal: within 3 s.
# Usage: bench/first_start.sh <build dir>   (a release build)
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
launcher="$build/launcher/BrindlemarkMail"
[ -x "$launcher" ] || { echo "pas de lanceur dans $build" >&2; exit 1; }
exec node "$(dirname "$0")/first_start.mjs" "$launcher"
