#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Does nothing when everything is already there; uses sudo when not root.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config
    clang-14 libclang-rt-14-dev
    libfmt-dev libcli11-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev
    qt6-serialport-dev libqt6svg6 qt6-translations-l10n
    xvfb xauth
    clang-format clang-tidy-14 python3
    dpkg-dev file lintian mandoc appstream
    libmosquitto-dev mosquitto mosquitto-clients openssl systemd
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
