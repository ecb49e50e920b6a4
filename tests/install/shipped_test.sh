#!/usr/bin/env bash
# The programs of a build without QUILBO_TEST_HOOKS, as installed and packaged, ignore the
# test-only variables: their names are not in the programs, and setting them changes nothing.
# Run by scripts/test against build/package (the gate "shipped").
source "$(dirname "$0")/lib.sh"
for prog in "$QUILBO_BOT_BIN" "$QUILBO_SERVER_BIN"; do
  if grep -a -o 'QUILBO_[A-Z]*_TEST_[A-Z_]*' "$prog" >"$work/names"; then
    fail "$(basename "$prog") names $(sort -u "$work/names" | tr '\n' ' ')"
  fi
done

# In a build for the tests these would cut a head after 100 ms, page by one message, make each
# sign-up take 30 s, and load libcurl from a file that does not exist.
export QUILBO_SERVER_TEST_PHASE_MS=100 QUILBO_SERVER_TEST_PAGE_MESSAGES=1 QUILBO_SERVER_TEST_PAGE_BYTES=1
export QUILBO_SERVER_TEST_HASH_WAITING=1 QUILBO_SERVER_TEST_HASH_MS=30000 QUILBO_BOT_TEST_LIBCURL=$work/none/libcurl.so.4
start_server

# A head that takes 600 ms to arrive is still answered.
python3 - "${url#http://}" >"$work/slow" <<'PY' || fail "slow head: $(cat "$work/slow")"
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
s = socket.create_connection((host, int(port)), timeout=5)
s.sendall(b"GET /api/me HTTP/1.1\r\nHost: x\r\n")
time.sleep(0.6)
s.sendall(b"Connection: close\r\n\r\n")
got = b""
while True:
    part = s.recv(4096)
    if not part:
        break
    got += part
print(got.decode(errors="replace").split("\r\n")[0])
sys.exit(0 if got.startswith(b"HTTP/1.1 401") else 1)
PY

printf 'secret123\n' | as alice register --user alice_bot --pass - >"$work/reg" 2>&1 || fail "register: $(cat "$work/reg")"
printf 'secret123\n' | as bob register --user bob_bot --pass - >/dev/null 2>&1 || fail "register bob_bot"
as alice add bob_bot >/dev/null || fail "add"
as alice say bob_bot one >/dev/null || fail "say one"
as alice say bob_bot two >/dev/null || fail "say two"
# A message is handed out once its second is over.
sleep 1.1
[ "$(received bob alice_bot | wc -l)" = 2 ] || fail "one page of the inbox: $(received bob alice_bot)"
ok=1
