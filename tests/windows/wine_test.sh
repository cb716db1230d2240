#!/usr/bin/env bash
# The Windows programs under Wine, in a throw-away prefix and home: the engine answers, the
# launcher starts it, opens the browser at a one-time address and serves the page and the demo
# mailbox, the installer and the uninstaller do their work.
# Usage: tests/windows/wine_test.sh <windows build folder>
#        tests/windows/wine_test.sh --boot-prefix   (only boots the kept prefix, while the build runs)
set -euo pipefail
if [ "${1:-}" != --boot-prefix ]; then build=$(cd "${1:?windows build folder}" && pwd); fi
here=$(cd "$(dirname "$0")" && pwd)

# Booting a prefix takes half a minute: a booted one is kept per Wine version and copied for each run.
template=${BM_WINE_PREFIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlemark-wine}/$(wine --version | tr -c 'A-Za-z0-9.\n' '-')

work=$(mktemp -d /tmp/bm-wine.XXXXXX)
export HOME=$work/home WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A French user: Windows' own messages (refused connections...) then carry accents, which every
# answer and log must hand on as UTF-8. The locale is made here when the system has none.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$work/locale"
if localedef -i fr_FR -f UTF-8 "$work/locale/fr_FR.UTF-8" 2>/dev/null || [ -d "$work/locale/fr_FR.UTF-8" ]; then
  export LOCPATH=$work/locale
  export LANG=fr_FR.UTF-8 LC_ALL=fr_FR.UTF-8
fi
# The engine must find its certificate authorities where Windows keeps them.
unset SSL_CERT_FILE SSL_CERT_DIR
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   - $*"; }
fail() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
# Every file named holds valid UTF-8 without U+FFFD (the mark of a text decoded in a wrong code page).
utf8_clean() {
  python3 - "$@" <<'PY'
import sys
bad = []
for name in sys.argv[1:]:
    data = open(name, "rb").read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        bad.append(f"{name}: invalid UTF-8 at byte {e.start}: {data[max(0, e.start - 40):e.start + 20]!r}")
        continue
    if "\ufffd" in text or "\\ufffd" in text.lower():
        at = max(text.find("\ufffd"), text.lower().find("\\ufffd"))
        bad.append(f"{name}: U+FFFD in {text[max(0, at - 60):at + 20]!r}")
for line in bad:
    print(line, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Polls a command for at most $1 seconds.
within() { local t=$1; shift; for ((i = 0; i < t * 4; i++)); do if "$@"; then return 0; fi; sleep 0.25; done; return 1; }
unix_of() { winepath -u "$1" 2>/dev/null; }

# The kept prefix, booted when missing; its lock stays held (fd 8) until it is copied.
boot_template() {
  mkdir -p "$(dirname "$template")"
  exec 8>"$template.lock"
  flock 8  # another run may be booting it
  if [ ! -f "$template/.complete" ]; then
    rm -rf "$template.new" && mkdir -p "$template.new/home"
    HOME=$template.new/home WINEPREFIX=$template.new/prefix wineboot -i >/dev/null 2>&1
    HOME=$template.new/home WINEPREFIX=$template.new/prefix wineserver -w
    touch "$template.new/.complete"
    rm -rf "$template" && mv "$template.new" "$template"
  fi
}
if [ "${1:-}" = --boot-prefix ]; then
  boot_template
  exit 0
fi

echo "# Wine prefix"
boot_template
cp -a "$template/prefix" "$WINEPREFIX"
exec 8>&-
# The user's folders (Desktop, Documents…) are links to the home it was booted with: this run's home.
find "$WINEPREFIX/drive_c/users" -maxdepth 2 -type l | while read -r link; do
  target=$(readlink "$link")
  case $target in "$template.new/home"*) ln -sfn "$HOME${target#"$template.new/home"}" "$link" ;; esac
done
c_users=$WINEPREFIX/drive_c/users
user=$(ls "$c_users" | grep -v -x Public | head -1)

# Starts the engine with its data in the Windows folder $1, its output in $work/$2.out and any
# further VAR=value in its environment; it runs until stop_engine closes its input.
start_engine() {
  local dir=$1 out=$2
  shift 2
  port=$(free_port)
  token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  ( sleep 600 | env "$@" MAIL_PORT="$port" MAIL_DATA_DIR="$dir" MAIL_TOKEN="$token" \
      MAIL_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
      wine "$build/engine/brindlemark-engine.exe" >"$work/$out.out" 2>&1 ) &
  engine_job=$!
  pids+=("$engine_job")
}
stop_engine() { pkill -P "$engine_job" sleep 2>/dev/null || true; }
service() { curl -fsS -m 5 -H "X-Mail-Token: $token" "http://127.0.0.1:$port/api/service" >"$work/service.json" 2>/dev/null; }

# One request to the engine, its answer kept in $work/$3 for the UTF-8 check at the end.
api() {
  curl -sS -m 60 -X "$1" -H "X-Mail-Token: $token" -H "Content-Type: application/json" ${4:+-d "$4"} \
    "http://127.0.0.1:$port$2" >"$work/$3" 2>/dev/null
}

echo "# engine"
# Claude's API where nothing listens: the refusal carries the system's own (French) message.
start_engine 'C:\users\Hélène Łódź\moteur' engine ANTHROPIC_BASE_URL="http://127.0.0.1:$(free_port)"
check "the engine answers /api/service" within 90 service
check "its data folder keeps a name outside the ANSI code page" test -d "$c_users/Hélène Łódź/moteur"
api PUT /api/mail/config config.json '{"anthropicApiKey":"sk-ant-essai"}' || true
api POST /api/ai/test-claude claude-test.json '{}' || true
check "Claude's test says the connection failed" grep -q "connexion impossible" "$work/claude-test.json"
echo "#   seen: $(head -c 300 "$work/claude-test.json" 2>/dev/null)"
api GET /api/mail/status mail-status.json || true
stop_engine
check "the engine ends when its input closes" within 20 bash -c "! kill -0 $engine_job 2>/dev/null"

echo "# certificates Windows trusts"
# Two certificate authorities, each signing an IMAP server's certificate for <ca>.test's hosts.
certs=$work/certs
mkdir -p "$certs"
ec_req() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@" 2>/dev/null; }
mail_hosts=
for ca in trusted other; do
  ec_req -x509 -days 2 -subj "/CN=Brindlemark $ca CA" -keyout "$certs/$ca-ca.key" -out "$certs/$ca-ca.pem"
  ec_req -subj "/CN=mail.$ca.test" -keyout "$certs/$ca.key" -out "$certs/$ca.csr"
  echo "subjectAltName=DNS:mail.$ca.test,DNS:imap.$ca.test,DNS:$ca.test" >"$certs/$ca.ext"
  openssl x509 -req -days 2 -in "$certs/$ca.csr" -CA "$certs/$ca-ca.pem" -CAkey "$certs/$ca-ca.key" \
    -CAcreateserial -extfile "$certs/$ca.ext" -out "$certs/$ca.pem" 2>/dev/null
  python3 "$here/imap_tls_stub.py" "$certs/$ca.pem" "$certs/$ca.key" >"$certs/$ca.port" &
  pids+=("$!")
  within 10 test -s "$certs/$ca.port" || true
  for host in "mail.$ca.test" "imap.$ca.test" "$ca.test"; do mail_hosts+="$host:993=127.0.0.1:$(cat "$certs/$ca.port");"; done
done
# Trusted as an administrator would: in the machine's ROOT store, not through SSL_CERT_FILE.
x86_64-w64-mingw32-g++-posix -municode -static -O1 "$here/trust_root.cpp" -lcrypt32 -o "$work/trust_root.exe"
openssl x509 -in "$certs/trusted-ca.pem" -outform DER -out "$certs/trusted-ca.der"
check "the test CA joins the ROOT store" wine "$work/trust_root.exe" "$(winepath -w "$certs/trusted-ca.der")"
# Account discovery logs in over TLS to each of <ca>.test's hosts until one lets it in.
discover() {
  curl -sS -m 60 -H "X-Mail-Token: $token" -H "Content-Type: application/json" \
    -d "{\"address\":\"marie@$1.test\",\"password\":\"secret\"}" \
    "http://127.0.0.1:$port/api/mail/accounts/discover" >"$work/discover-$1.json" 2>/dev/null
}
found() { discover "$1" && grep -q '"ok":true' "$work/discover-$1.json"; }
refused() { discover "$1" && grep -q '"ok":false' "$work/discover-$1.json" && grep -q 'certificat refusé' "$work/discover-$1.json"; }
start_engine 'C:\users\Public\moteur-tls' engine-tls BM_TEST_MAIL_HOSTS="$mail_hosts"
check "the TLS engine answers" within 90 service
check "a server signed by a CA of the ROOT store is verified" found trusted
check "a server signed by an unknown CA is refused" refused other
stop_engine
check "the TLS engine ends" within 20 bash -c "! kill -0 $engine_job 2>/dev/null"
start_engine 'C:\users\Public\moteur-tls' engine-tls-file BM_TEST_MAIL_HOSTS="$mail_hosts" \
  SSL_CERT_FILE="$(winepath -w "$certs/other-ca.pem")"
check "the engine with SSL_CERT_FILE answers" within 90 service
check "SSL_CERT_FILE's CA is trusted as well" found other
check "the ROOT store stays trusted beside SSL_CERT_FILE" found trusted
stop_engine
check "that engine ends" within 20 bash -c "! kill -0 $engine_job 2>/dev/null"

echo "# launcher"
data='C:\users\Hélène Łódź\Brindlemark Mail'
udata="$c_users/Hélène Łódź/Brindlemark Mail"
# The browser the launcher opens: a stand-in that records the arguments Windows hands it.
browser_dir="$(unix_of 'C:\Program Files')/Google/Chrome/Application"
mkdir -p "$browser_dir"
x86_64-w64-mingw32-g++-posix -municode -static -O1 "$here/fake_browser.cpp" -o "$browser_dir/chrome.exe"
# The address of the browser's $1th opening.
handed() { tr -d '\r' 2>/dev/null <"$browser_dir/opened.txt" | sed -n 's/^--app=\(http:.*\)$/\1/p' | sed -n "${1}p"; }
opened() { [ -n "$(handed "$1")" ]; }
status_of() { curl -s -m 10 -o /dev/null -w '%{http_code}' "$@"; }
port=$(free_port)
wine "$build/launcher/BrindlemarkMail.exe" --port "$port" --data "$data" >"$work/launcher.out" 2>&1 &
launcher_job=$!
pids+=("$launcher_job")
ping_() { curl -fsS -m 5 "http://127.0.0.1:$port/_ping" >/dev/null 2>&1; }
check "the launcher serves /_ping" within 90 ping_
check "the launcher's data folder is the one named" test -f "$udata/session.token"
# In through the one-time address the launcher prints, never through the key in session.token.
opening() { tr -d '\r' <"$work/launcher.out" | sed -n 's/^Adresse de l.interface.* : \(http:[^ ]*\)$/\1/p' | head -1; }
printed() { [ -n "$(opening)" ]; }
check "the launcher prints a one-time address for its port" within 30 printed
jar=$work/cookies
curl -fsS -m 10 -c "$jar" "$(opening)" >/dev/null 2>&1 || true
check "the address gives the session cookie" grep -q "bm_session_$port" "$jar"
check "the launcher opens the browser at a one-time address" within 30 opened 1
curl -fsS -m 10 -c "$work/browser-cookies" "$(handed 1)" >/dev/null 2>&1 || true
check "the browser's address comes through whole and gives the cookie" grep -q "bm_session_$port" "$work/browser-cookies"
check "the browser's code opens once" test "$(status_of "$(handed 1)")" = 401
if wine "$build/launcher/BrindlemarkMail.exe" --data "$data" >"$work/second.out" 2>&1; then pass "a second start ends with status 0"
else fail "a second start ends with status 0"; fi
check "a second start opens the browser with a fresh code" within 30 opened 2
check "which opens the running launcher" test "$(status_of "$(handed 2)")" = 303
demo() {
  curl -fsS -m 10 -b "$jar" "http://127.0.0.1:$port/api/mail/accounts/demo/messages" >"$work/demo.json" 2>/dev/null &&
    grep -q '"subject"' "$work/demo.json"
}
check "the demo account lists its mails through the launcher" within 90 demo
check "the engine runs from the launcher's data folder" test -d "$udata/data"
curl -fsS -m 10 -b "$jar" -X POST -H "Origin: http://127.0.0.1:$port" "http://127.0.0.1:$port/_quit" >/dev/null 2>&1 || true
check "the launcher ends on /_quit" within 30 bash -c "! kill -0 $launcher_job 2>/dev/null"
check "the launcher removed running.port" test ! -e "$udata/running.port"

echo "# installer"
# Wine has no PowerShell: a stand-in makes the shortcut through the shell's link object.
ps_dir=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0
mkdir -p "$ps_dir"
x86_64-w64-mingw32-g++-posix -municode -static -O1 "$here/fake_powershell.cpp" -lole32 -luuid -o "$ps_dir/powershell.exe"
appdata=$(unix_of 'C:\users\'"$user"'\AppData\Roaming')
localapp=$(unix_of 'C:\users\'"$user"'\AppData\Local')
install_dir="$localapp/Programs/Brindlemark Mail"
menu_lnk="$appdata/Microsoft/Windows/Start Menu/Programs/Brindlemark Mail.lnk"
desktop_lnk="$(unix_of 'C:\users\'"$user"'\Desktop')/Brindlemark Mail.lnk"
# A file of the user's data folder that no program reads or writes: an install must leave it.
mkdir -p "$appdata/BrindlemarkMail" && echo keep >"$appdata/BrindlemarkMail/garder.txt"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrindlemarkMail'

cp "$build/installer/BrindlemarkMail-Setup.exe" "$work/BrindlemarkMail-Setup.exe"
if wine "$work/BrindlemarkMail-Setup.exe" /S >"$work/setup.out" 2>&1; then pass "the silent installer ends with status 0"
else fail "the silent installer ends with status 0"; fi
for f in BrindlemarkMail.exe LISEZMOI.txt LICENSE THIRD-PARTY-NOTICES.txt Uninstall.exe; do
  check "installed: $f" test -s "$install_dir/$f"
done
check "the Start-menu shortcut" test -s "$menu_lnk"
check "the desktop shortcut" test -s "$desktop_lnk"
wine reg query "$key" 2>/dev/null | tr -d '\r' >"$work/reg.txt" || true
# Wine lists a key's values sorted by name, whatever order they were written in.
names=$(awk 'NF >= 3 && $2 ~ /^REG_/ { print $1 }' "$work/reg.txt" | sort | paste -sd' ')
check "the uninstall entry holds its values" \
  test "$names" = "DisplayIcon DisplayName DisplayVersion InstallLocation NoModify NoRepair Publisher QuietUninstallString UninstallString"
check "the quiet uninstall command quotes the path" grep -q 'QuietUninstallString *REG_SZ *".*\\Uninstall.exe" /S' "$work/reg.txt"
check "the user's data was not touched" grep -qx keep "$appdata/BrindlemarkMail/garder.txt"

# A second installation over a running copy ends it and replaces the files.
port=$(free_port)
wine "$install_dir/BrindlemarkMail.exe" --no-browser --port "$port" >"$work/running.out" 2>&1 &
running_job=$!
pids+=("$running_job")
check "the installed launcher starts" within 90 ping_
wine "$work/BrindlemarkMail-Setup.exe" /S >>"$work/setup.out" 2>&1 || true
check "a second install ends the running copy" within 20 bash -c "! kill -0 $running_job 2>/dev/null"
check "a second install leaves the program in place" cmp -s "$install_dir/BrindlemarkMail.exe" "$build/launcher/BrindlemarkMail.exe"

echo "# uninstaller"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
wine reg add "$run_key" /v BrindlemarkMail /t REG_SZ /d "\"$(winepath -w "$install_dir/BrindlemarkMail.exe")\" --no-browser" /f \
  >/dev/null 2>&1 || true
check "start at login is set before the uninstall" bash -c "wine reg query '$run_key' /v BrindlemarkMail >/dev/null 2>&1"
if wine "$install_dir/Uninstall.exe" /S >"$work/uninstall.out" 2>&1; then pass "the silent uninstaller ends with status 0"
else fail "the silent uninstaller ends with status 0"; fi
check "the shortcuts are gone" test ! -e "$menu_lnk" -a ! -e "$desktop_lnk"
check "the uninstall entry is gone" bash -c "! wine reg query '$key' >/dev/null 2>&1"
check "the install folder is removed a moment later" within 30 test ! -e "$install_dir"
check "the user's data stays after a silent uninstall" grep -qx keep "$appdata/BrindlemarkMail/garder.txt"
check "start at login went with the program" bash -c "! wine reg query '$run_key' /v BrindlemarkMail >/dev/null 2>&1"

echo "# PowerShell blocked by policy"
if FAKE_POWERSHELL_BLOCKED=1 wine "$work/BrindlemarkMail-Setup.exe" /S >"$work/setup-blocked.out" 2>&1; then
  pass "the installer ends with status 0"
else fail "the installer ends with status 0"; fi
check "the program is installed all the same" test -s "$install_dir/BrindlemarkMail.exe" -a -s "$install_dir/Uninstall.exe"
check "no shortcut was claimed" test ! -e "$menu_lnk" -a ! -e "$desktop_lnk"
check "the Apps entry is written after the failed shortcuts" bash -c "wine reg query '$key' /v UninstallString >/dev/null 2>&1"
wine "$install_dir/Uninstall.exe" /S >>"$work/uninstall.out" 2>&1 || true
check "that installation is removed again" within 30 test ! -e "$install_dir"

if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v import >/dev/null; then
  echo "# on a screen"
  # What a user sees: each box photographed into $shots (look at them), then answered from the keyboard.
  shots=${BM_WINE_SHOTS:-$build/wine-screens}
  rm -rf "$shots" && mkdir -p "$shots"
  for ((d = 90; d < 190; d++)); do [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || break; done
  Xvfb ":$d" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=("$!")
  export DISPLAY=":$d"
  within 10 test -e "/tmp/.X11-unix/X$d" || true
  # Wine's desktop process, started without a display so far, would show nothing: a fresh one.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  last_box=
  new_box() {
    local id
    for id in $(xdotool search --onlyvisible --name '^(Brindlemark Mail|Licence)$' 2>/dev/null); do
      if [ "$id" != "$last_box" ]; then last_box=$id; return 0; fi
    done
    return 1
  }
  # answer <shot name> <keys...>: the next box, photographed, then the keys pressed in it.
  answer() {
    local name=$1; shift
    # The first window of a run waits for Wine's desktop process to start.
    within 120 new_box || {
      echo "#   no box for $name; windows shown:"
      for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do echo "#     $id $(xdotool getwindowname "$id" 2>/dev/null)"; done
      return 1
    }
    sleep 0.5
    xdotool windowfocus --sync "$last_box" 2>/dev/null || true
    import -window root "$shots/$name.png" 2>/dev/null || true
    xdotool key --delay 150 "$@"
  }
  no=(Tab Return)
  wine "$work/BrindlemarkMail-Setup.exe" >"$work/setup-screen.out" 2>&1 &
  setup_job=$!
  pids+=("$setup_job")
  answer 01-licence Return && answer 02-dossier Return && answer 03-bureau Return &&
    answer 04-modele "${no[@]}" && answer 05-installe "${no[@]}" || true
  check "the installer on a screen ends" within 60 bash -c "! kill -0 $setup_job 2>/dev/null"
  check "it made both shortcuts" test -s "$menu_lnk" -a -s "$desktop_lnk"

  wine "$work/BrindlemarkMail-Setup.exe" >>"$work/setup-screen.out" 2>&1 &
  setup_job=$!
  pids+=("$setup_job")
  answer 06-licence-encore Return && answer 07-mise-a-jour "${no[@]}" || true
  check "a reinstall that is declined ends" within 60 bash -c "! kill -0 $setup_job 2>/dev/null"

  FAKE_POWERSHELL_BLOCKED=1 wine "$work/BrindlemarkMail-Setup.exe" /S >>"$work/setup-screen.out" 2>&1 &
  setup_job=$!
  pids+=("$setup_job")
  answer 08-raccourcis-impossibles Return || true
  check "the blocked-shortcut install ends once its box is closed" within 60 bash -c "! kill -0 $setup_job 2>/dev/null"

  # The launcher's icon in the notification area (it needs a window system). « Ouvrir Brindlemark
  # Mail » opens the page in an application window of the browser found (here a stand-in at Edge's
  # place that notes how it was started); « Quitter » ends the launcher.
  x86_64-w64-mingw32-g++-posix -municode -static -O1 "$here/notification_choice.cpp" -o "$work/notification_choice.exe"
  edge_dir="$WINEPREFIX/drive_c/Program Files/Microsoft/Edge/Application"
  mkdir -p "$edge_dir"
  x86_64-w64-mingw32-g++-posix -municode -static -O1 "$here/record_start.cpp" -o "$edge_dir/msedge.exe"
  port=$(free_port)
  wine "$build/launcher/BrindlemarkMail.exe" --no-browser --port "$port" --data "$data" >"$work/launcher-screen.out" 2>&1 &
  launcher_job=$!
  pids+=("$launcher_job")
  if within 90 ping_; then
    sleep 2
    import -window root "$shots/12-zone-de-notification.png" 2>/dev/null || true
    # Its menu, opened by a right click on the first icon of Wine's notification area.
    tray=$(xdotool search --onlyvisible --name 'System Tray' 2>/dev/null | head -1)
    if [ -n "$tray" ]; then
      eval "$(xdotool getwindowgeometry --shell "$tray")"
      xdotool mousemove $((X + 10)) $((Y + 10)) click 3 && sleep 1.5
      import -window root "$shots/13-menu-de-l-icone.png" 2>/dev/null || true
      xdotool key Escape
    fi
  fi
  opened() { grep -q -- "--app=http://127.0.0.1:$port/?code=" "$edge_dir/started.txt" 2>/dev/null; }
  check "the notification icon's menu is there" wine "$work/notification_choice.exe" open
  check "its « Ouvrir » opens the page in an application window" within 30 opened
  rm -rf "$WINEPREFIX/drive_c/Program Files/Microsoft/Edge"
  check "the notification icon's « Quitter » ends the launcher" bash -c \
    "wine '$work/notification_choice.exe' quit && for i in \$(seq 120); do kill -0 $launcher_job 2>/dev/null || exit 0; sleep 0.25; done; exit 1"
  check "and it removed running.port" test ! -e "$udata/running.port"

  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # A new Wine session may be given the window ids of the last one: every box is new again.
  last_box=
  # The last box stays open a while, as a user reading it would keep it: the folder goes after it.
  wine "$install_dir/Uninstall.exe" >"$work/uninstall-screen.out" 2>&1 &
  setup_job=$!
  pids+=("$setup_job")
  answer 09-desinstaller Return && answer 10-donnees "${no[@]}" && within 120 new_box && sleep 4 &&
    import -window root "$shots/11-desinstalle.png" 2>/dev/null && xdotool windowfocus --sync "$last_box" key Return || true
  check "the uninstaller on a screen ends" within 60 bash -c "! kill -0 $setup_job 2>/dev/null"
  check "the install folder goes after its last box, however long it stayed open" within 40 test ! -e "$install_dir"
  check "the data stays when the user says so" grep -qx keep "$appdata/BrindlemarkMail/garder.txt"
  echo "#   screenshots: $shots"
  unset DISPLAY
fi

echo "# texts"
check "every answer and log is UTF-8 without U+FFFD" utf8_clean "$work"/*.out "$work"/*.json "$udata"/*.log

if [ "$failures" -ne 0 ]; then
  echo "# $failures Windows check(s) failed; outputs:"
  for f in "$work"/*.out; do echo "## $f"; tail -20 "$f"; done
  exit 1
fi
echo "# every Windows check passed"
