#!/usr/bin/env bash
# Adds this release folder of BRIVANTIX to the user's application menu: the icon at every size
# into the user's icon theme folder and a desktop entry whose Exec line starts this folder's
# `brivantix`. Run it from the release folder's resources (it finds the release by its own place);
# `--uninstall` removes both again. Nothing outside the user's data folder is touched.
#
#   <release>/resources/install-desktop-entry.sh [--uninstall]
set -euo pipefail
shopt -s nullglob

app_id="com.brivanta.desktop"
resources=$(cd -- "$(dirname -- "$0")" && pwd -P)
release=$(dirname -- "${resources}")
executable="${release}/brivantix"
data_home="${XDG_DATA_HOME:-${HOME}/.local/share}"
case "${data_home}" in /*) ;; *) data_home="${HOME}/.local/share" ;; esac
entry="${data_home}/applications/${app_id}.desktop"
icons="${data_home}/icons/hicolor"

refresh_caches() {
  # Menus pick the change up by themselves on most desktops; these only make it quicker.
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "${data_home}/applications" >/dev/null 2>&1 || true
  fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "${icons}/index.theme" ]; then
    gtk-update-icon-cache -q -t "${icons}" >/dev/null 2>&1 || true
  fi
}

if [ "${1:-}" = "--uninstall" ]; then
  rm -f -- "${entry}"
  for file in "${resources}"/icons/hicolor/*/apps/*; do
    relative=${file#"${resources}/icons/hicolor/"}
    rm -f -- "${icons}/${relative}"
  done
  refresh_caches
  echo "Removed ${entry}"
  exit 0
fi
if [ $# -ne 0 ]; then
  echo "usage: $0 [--uninstall]" >&2
  exit 2
fi
if [ ! -x "${executable}" ]; then
  echo "No brivantix executable beside ${resources}" >&2
  exit 1
fi

# The Exec value: the path as one argument in double quotes with ", `, $ and \ escaped, then every
# backslash doubled again for the key file's own escapes.
# A line break cannot be written in an entry at all, and GLib's menus refuse an entry whose program
# path holds "%" (they look for the file before the field codes are expanded).
case "${executable}" in *$'\n'* | *$'\r'* | *%*)
  echo "The release folder's path holds a line break or \"%\"; move the folder and run this again" >&2
  exit 1 ;;
esac
quoted=${executable//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\`/\\\`}
quoted=${quoted//\$/\\\$}
quoted=${quoted//\\/\\\\}

for file in "${resources}"/icons/hicolor/*/apps/*; do
  relative=${file#"${resources}/icons/hicolor/"}
  mkdir -p -- "${icons}/${relative%/*}"
  cp -f -- "${file}" "${icons}/${relative}"
done

mkdir -p -- "${data_home}/applications"
tmp="${entry}.tmp"
{
  printf '[Desktop Entry]\n'
  printf 'Type=Application\n'
  printf 'Version=1.5\n'
  printf 'Name=BRIVANTIX\n'
  printf 'GenericName=Music analysis\n'
  printf 'Comment=Analyse jams, preview stems and hand them to Ableton Live\n'
  printf 'Exec="%s"\n' "${quoted}"
  printf 'Icon=%s\n' "${app_id}"
  printf 'Terminal=false\n'
  printf 'Categories=AudioVideo;Audio;Music;\n'
  printf 'StartupNotify=true\n'
  printf 'StartupWMClass=Brivantix\n'
} >"${tmp}"
mv -f -- "${tmp}" "${entry}"
refresh_caches
echo "Installed ${entry}"
