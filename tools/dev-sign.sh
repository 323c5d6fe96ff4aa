#!/bin/sh
# Signs the development bundles of a build folder with a development identity,
# made on first use under BUILD_DIR/dev-signing, and prints the path of the
# trust store that anchors it (for COMPANION_TRUST_STORE).
# Usage: dev-sign.sh BUILD_DIR
set -eu

die() {
    echo "dev-sign.sh: $*" >&2
    exit 1
}

if [ "$#" -ne 1 ]; then
    echo "usage: dev-sign.sh BUILD_DIR" >&2
    exit 2
fi
build=$(cd -- "$1" && pwd -P) || die "no build folder: $1"
sign=$build/companion-sign
[ -x "$sign" ] || die "$sign is not built"
settings=$build/generated/build_settings.h
[ -f "$settings" ] || die "$settings is missing"
team=$(sed -n 's/.*teamIdentifier = "\([A-Za-z0-9]*\)".*/\1/p' "$settings")
[ -n "$team" ] || die "no teamIdentifier in $settings"

signing=$build/dev-signing
root=$signing/root
# Named after the team, so that a new team gets a new identity.
identity=$signing/identity-$team
mkdir -p "$signing"
chmod 700 "$signing"

# Each folder is made aside and moved into place, so that an interrupted run
# leaves nothing half made behind.
if [ ! -d "$root" ]; then
    tmp=$signing/.root.$$
    rm -rf "$tmp"
    "$sign" make-root "$tmp" --name "Tavio Development Root" >/dev/null
    mv "$tmp" "$root"
fi
if [ ! -d "$identity" ]; then
    tmp=$signing/.identity.$$
    rm -rf "$tmp"
    "$sign" make-identity "$tmp" --root "$root" --team "$team" --ou "$team" \
        --field 1.2.840.113635.100.6.1.9
    mv "$tmp" "$identity"
fi

# The agent refuses a trust store that group or others may write (one made
# under a permissive umask by an older signing tool).
chmod go-w "$root/trust-store"

sign_bundle() {
    if [ -d "$1" ]; then
        # Signing refuses files that group or others may write, as a build
        # under a permissive umask (002) leaves them.
        chmod -R go-w "$1"
        "$sign" sign "$1" --identity "$identity" --identifier "$2"
        echo "signed $1 as $2" >&2
    fi
}
sign_bundle "$build/Tavio Files Companion.app" es.quillorbit.tavio.companion
sign_bundle "$build/Tavio Files Dev.app" es.quillorbit.tavio.dev

echo "$root/trust-store"
