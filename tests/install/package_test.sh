#!/usr/bin/env bash
# The Debian package builds from this build folder, names what it needs, holds the compressed
# pages, the copyright, the changelog and the units, its extracted programs run and are hardened,
# and lintian accepts it.
source "$(dirname "$0")/lib.sh"
: "${QUILBO_BUILD_DIR:?}" "${QUILBO_VERSION:?}"
cpack -G DEB --config "$QUILBO_BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/pkg/quilbo-bot_"$QUILBO_VERSION"_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "not one package: $(ls "$work/pkg")"
fi
deb=${debs[0]}

dpkg-deb -I "$deb" >"$work/info" || fail "dpkg-deb -I"
field() { sed -n "s/^ $1: //p" "$work/info"; }
[ "$(field Package)" = quilbo-bot ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$QUILBO_VERSION" ] || fail "Version: $(field Version)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ -n "$(field Description)" ] || fail "no description"
depends=$(field Depends)
# libcurl is loaded at run time, invisible to shlibdeps; libc6 comes from shlibdeps.
[[ ", $depends," == *", libcurl4"[,\ ]* ]] || fail "Depends lacks libcurl4: $depends"
[[ $depends == *"libc6 (>="* ]] || fail "Depends lacks shlibdeps' libc6: $depends"

dpkg-deb -c "$deb" >"$work/contents" || fail "dpkg-deb -c"
for f in usr/bin/quilbo-bot usr/bin/quilbo-server usr/share/man/man1/quilbo-bot.1.gz \
  usr/share/man/man1/quilbo-server.1.gz usr/share/doc/quilbo-bot/copyright usr/share/doc/quilbo-bot/changelog.gz \
  usr/lib/systemd/user/quilbo-bot-watch@.service usr/lib/systemd/user/quilbo-bot-poll@.service \
  usr/lib/systemd/user/quilbo-bot-poll@.timer \
  usr/share/bash-completion/completions/quilbo-bot usr/share/zsh/vendor-completions/_quilbo-bot \
  usr/share/fish/vendor_completions.d/quilbo-bot.fish usr/share/bash-completion/completions/quilbo-server \
  usr/share/zsh/vendor-completions/_quilbo-server usr/share/fish/vendor_completions.d/quilbo-server.fish \
  usr/share/doc/quilbo-bot/examples/answer-bot.py; do
  grep -q " \./$f\$" "$work/contents" || fail "the package lacks $f"
done
! grep -q '\.1$' "$work/contents" || fail "an uncompressed manual page: $(grep '\.1$' "$work/contents")"

root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
[ "$("$root/usr/bin/quilbo-bot" version)" = "quilbo-bot $QUILBO_VERSION" ] || fail "extracted quilbo-bot version"
"$root/usr/bin/quilbo-server" --help >"$work/help" || fail "extracted quilbo-server --help"
grep -q -- "--listen" "$work/help" || fail "quilbo-server --help: $(cat "$work/help")"
grep -q '^ExecStart=/usr/bin/quilbo-bot watch ' "$root/usr/lib/systemd/user/quilbo-bot-watch@.service" ||
  fail "the packaged watch unit does not start /usr/bin/quilbo-bot"
# The programs are hardened as Debian builds them: bound at start-up, checked string functions.
for p in quilbo-bot quilbo-server; do
  readelf -dlW --dyn-syms "$root/usr/bin/$p" >"$work/elf" || fail "readelf $p"
  grep -q 'BIND_NOW' "$work/elf" || fail "$p is not linked -z now"
  grep -q 'GNU_RELRO' "$work/elf" || fail "$p is not linked -z relro"
  grep -q '__[a-z]*_chk@' "$work/elf" || fail "$p calls no checked functions"
done

# Last, where scripts/setup installed it: lintian accepts the package.
if command -v lintian >/dev/null; then
  timeout 240 lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || fail "lintian: $(cat "$work/lintian")"
fi
ok=1
