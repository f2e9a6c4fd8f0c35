#!/usr/bin/env bash
# Writes vorn-text's manual page, gzip-compressed, from what the program
# itself prints: --help (synopsis and description), each command's --help
# and --version. Usage: man_page.sh VORN_TEXT OUT.1.gz
set -euo pipefail
tool=$1 out=$2

# roff: backslashes stay literal, a line may not start with a control
# character, and a hyphen that starts an option (or stands alone) is a minus
# sign, so that it can be copied into a shell.
roff() {
  perl -pe 's/\\/\\e/g; s/^([.\x27])/\\&$1/; s/(?<![A-Za-z0-9])-/\\-/g'
}

help=$("$tool" --help)
version=$("$tool" --version)
release=${version%%$'\n'*}

# The usage lines open --help: "usage: vorn-text ..." and the indented
# "vorn-text ..." lines after it.
synopsis=$(awk 'NR == 1 { sub(/^usage: */, ""); print; next } /^ +vorn-text / { sub(/^ +/, ""); print; next } { exit }' <<<"$help")
description=$(awk 'NR == 1 { next } !done && /^ +vorn-text / { next } { done = 1; print }' <<<"$help")
if [ -z "$synopsis" ] || [ -z "$description" ]; then
  echo "man_page.sh: no usage lines in $tool --help" >&2
  exit 1
fi

tmp=$(mktemp); trap 'rm -f "$tmp"' EXIT
{
  echo ".TH VORN\\-TEXT 1 \"\" \"$(roff <<<"$release")\" \"User Commands\""
  echo ".SH NAME"
  echo "vorn\\-text \\- fingerprint texts, compare them and find near\\-duplicates"
  echo ".SH SYNOPSIS"
  echo ".nf"
  roff <<<"$synopsis"
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo ".nf"
  roff <<<"$description"
  echo ".fi"
  for command in fingerprint compare dedup index serve; do
    echo ".SH ${command^^}"
    echo ".nf"
    "$tool" "$command" --help | roff
    echo ".fi"
  done
  for command in create add query remove list export stats; do
    echo ".SS index $command"
    echo ".nf"
    "$tool" index "$command" --help | roff
    echo ".fi"
  done
  echo ".SH VERSION"
  echo ".nf"
  roff <<<"$version"
  echo ".fi"
} >"$tmp"
gzip -9n <"$tmp" >"$out"
