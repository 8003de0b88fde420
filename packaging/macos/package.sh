#!/usr/bin/env bash
# Builds Loam.app and Loam.dmg on a Mac: a release build, the bundle, an ad-hoc signature with the
# hardened runtime and the one entitlement, and the disk image with its window layout.
# Usage: bash packaging/macos/package.sh [BUILD_DIR]
set -euo pipefail

if [ "$(uname -s)" != Darwin ]; then
  echo "package.sh builds the macOS bundle and runs only on macOS" >&2
  exit 1
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build-macos}
app="$out/Loam.app"

cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLOAM_BUILD_TESTS=OFF -DLOAM_BUILD_BENCH=OFF \
  -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0 -DCMAKE_OSX_ARCHITECTURES=x86_64
cmake --build "$out" --target loam -j "$(sysctl -n hw.ncpu)"

rm -rf "$app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
cp "$out/shell/loam" "$app/Contents/MacOS/loam"
cp "$here/Info.plist" "$app/Contents/Info.plist"
cp "$here/icons/icon.icns" "$app/Contents/Resources/icon.icns"

/usr/bin/codesign --force --sign - --options runtime --timestamp=none \
  --identifier co.larchmere.loam --entitlements "$here/loam.entitlements" "$app"
/usr/bin/codesign --verify --strict --verbose=2 "$app"

# The disk image: the bundle beside a link to /Applications, laid out by the Finder.
layout() { /usr/libexec/PlistBuddy -c "Print :$1" "$here/dmg-layout.plist"; }
width=$(layout windowWidth); height=$(layout windowHeight)
app_x=$(layout appX); app_y=$(layout appY)
apps_x=$(layout applicationsX); apps_y=$(layout applicationsY)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -R "$app" "$stage/"
ln -s /Applications "$stage/Applications"

rw="$out/Loam-rw.dmg"
dmg="$out/Loam.dmg"
rm -f "$rw" "$dmg"
/usr/bin/hdiutil create -volname Loam -srcfolder "$stage" -fs HFS+ -format UDRW -ov "$rw"
mount=$(/usr/bin/hdiutil attach -readwrite -noverify -noautoopen "$rw" | awk -F'\t' '/\/Volumes\//{print $NF}')
volume=$(basename "$mount")

/usr/bin/osascript - "$volume" "$width" "$height" "$app_x" "$app_y" "$apps_x" "$apps_y" <<'APPLESCRIPT'
on run argv
  set volumeName to item 1 of argv
  set w to (item 2 of argv) as integer
  set h to (item 3 of argv) as integer
  tell application "Finder"
    tell disk volumeName
      open
      set current view of container window to icon view
      set toolbar visible of container window to false
      set statusbar visible of container window to false
      set the bounds of container window to {100, 100, 100 + w, 100 + h}
      set viewOptions to the icon view options of container window
      set arrangement of viewOptions to not arranged
      set icon size of viewOptions to 128
      set position of item "Loam.app" of container window to {(item 4 of argv) as integer, (item 5 of argv) as integer}
      set position of item "Applications" of container window to {(item 6 of argv) as integer, (item 7 of argv) as integer}
      update without registering applications
      close
    end tell
  end tell
end run
APPLESCRIPT

sync
/usr/bin/hdiutil detach "$mount"
/usr/bin/hdiutil convert "$rw" -format UDZO -o "$dmg"
rm -f "$rw"
echo "$dmg"
