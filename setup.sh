#!/usr/bin/env bash
# Installs the Debian packages that the named workflows need and this machine
# lacks, then runs each workflow in turn:
#
#     bash setup.sh tour
#     bash setup.sh test
#
# The one list of the kit's packages: CI installs through it too. With
# --install-only it installs and runs nothing. Besides the workflows of
# CMakePresets.json, `fuzz` names what the litmus reader's fuzzer needs.
set -euo pipefail
cd "$(dirname "$0")"

usage="usage: bash setup.sh [--install-only] WORKFLOW..."
run=1
if [ "${1:-}" = --install-only ]; then
    run=0
    shift
fi
if [ $# -eq 0 ]; then
    echo "$usage" >&2
    exit 2
fi

# Each package is checked by a file it provides, so that one already there,
# installed by whatever means, is left alone.
needed=()
need() {
    [ -e "$2" ] || [[ " ${needed[*]} " == *" $1 "* ]] || needed+=("$1")
}
# Building the kit, and what the tour runs.
build() {
    need cmake /usr/bin/cmake
    need ninja-build /usr/bin/ninja
    need g++ /usr/bin/g++
    need nlohmann-json3-dev /usr/include/nlohmann/json.hpp
    need libgraphviz-dev /usr/include/graphviz/gvc.h
    need pkgconf /usr/bin/pkg-config
    need coreutils /usr/bin/ls
    need procps /usr/bin/top
    need bsdutils /usr/bin/script
}
# The test suite, in any build.
tests() {
    build
    need libgtest-dev /usr/include/gtest/gtest.h
    need valgrind /usr/bin/valgrind
    need groff-base /usr/bin/groff
    need librsvg2-bin /usr/bin/rsvg-convert
    need libxml2-utils /usr/bin/xmllint
    need dpkg-dev /usr/bin/dpkg-shlibdeps
    need lintian /usr/bin/lintian
}
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
for name in "$@"; do
    case "$name" in
        tour | package) build ;;
        test) tests ;;
        check)
            build
            need libgtest-dev /usr/include/gtest/gtest.h
            need clang-tidy /usr/bin/clang-tidy
            need cppcheck /usr/bin/cppcheck
            ;;
        test-tsan)
            tests
            need libtsan2 "/usr/lib/$multiarch/libtsan.so.2"
            ;;
        test-asan)
            tests
            need libasan8 "/usr/lib/$multiarch/libasan.so.8"
            need libubsan1 "/usr/lib/$multiarch/libubsan.so.1"
            ;;
        test-clang)
            tests
            need clang /usr/bin/clang++
            ;;
        test-arm64)
            tests
            need crossbuild-essential-arm64 /usr/bin/aarch64-linux-gnu-g++
            need libc6-dev-arm64-cross /usr/aarch64-linux-gnu/include/stdio.h
            need qemu-user-static /usr/bin/qemu-aarch64-static
            need googletest /usr/src/googletest/CMakeLists.txt
            ;;
        fuzz)
            build
            need clang /usr/bin/clang++
            need libclang-rt-14-dev /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
            ;;
        *)
            echo "setup.sh: no workflow $name; the workflows are tour, test, check, package, test-tsan, test-asan, test-clang, test-arm64 (and fuzz, to install for)" >&2
            exit 2
            ;;
    esac
done

if [ ${#needed[@]} -gt 0 ]; then
    if ! command -v apt-get > /dev/null; then
        echo "setup.sh: this machine lacks ${needed[*]}, and has no apt-get to install them with: install them by hand (Debian's names), then run this again" >&2
        exit 1
    fi
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo > /dev/null; then
            echo "setup.sh: installing ${needed[*]} needs root, and there is no sudo: run this as root, or install them by hand" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "setup.sh: installing ${needed[*]} with apt-get${sudo:+, through sudo}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${needed[@]}"
fi

if [ "$run" -eq 1 ]; then
    for name in "$@"; do
        if [ "$name" = fuzz ]; then
            cmake --preset fuzz
            cmake --build --preset fuzz
        else
            cmake --workflow --preset "$name"
        fi
    done
fi
