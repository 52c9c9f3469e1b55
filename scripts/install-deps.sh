#!/usr/bin/env bash
# Installs every Debian 12 package dorvane needs to build, run, test and benchmark.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build ccache make pkg-config git
    clang-16 libclang-rt-16-dev clang-format clang-tidy-16
    # libraries
    libboost1.81-dev libssl-dev libcurl4-openssl-dev libarchive-dev zlib1g-dev libyaml-cpp-dev
    nlohmann-json3-dev libcli11-dev libutf8proc-dev
    # signed repositories: GPGME runs gpg; tests and the demo make keys through gpg-agent
    libgpgme-dev gpg gpg-agent
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest
    util-linux mount openssl procps bash-completion
    wrk nginx-light hyperfine python3-ansible-runner python3-prometheus-client
    # the Debian package: dpkg-shlibdeps, lintian, the maintainer scripts' tools,
    # systemd-analyze for the unit
    dpkg-dev lintian adduser systemd
    # running tasks
    ansible-core
    # the OCR example over SSH to namespace hosts (demo, e2e test, benchmark)
    openssh-server openssh-client iproute2 tesseract-ocr tesseract-ocr-eng python3-pil
    fonts-dejavu-core
    # the web console's browser tests (headless Chromium through Selenium)
    chromium chromium-driver python3-selenium
)

missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
    sudo=sudo
else
    sudo=
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Nothing here needs a service started at install time (openssh-server would
# start a system sshd where the machine runs an init system): a policy-rc.d
# refusing every start covers the install, unless the machine has its own.
made_policy=
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
fi
trap '[[ -z $made_policy ]] || $sudo rm -f /usr/sbin/policy-rc.d' EXIT
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
