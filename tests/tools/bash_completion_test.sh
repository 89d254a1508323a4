#!/usr/bin/env bash
# The bash completion of both programs, run as bash runs it (the words of
# the line so far in COMP_WORDS, split at '=' as bash splits them) against
# the programs just built: options and scenario names come from their --help,
# the serials and ports for --device from lumo-update --list with the line's
# emulated instruments.
#   bash_completion_test.sh COMPLETIONS_DIR LUMO_UPDATE LUMO_IMAGE
set -u
completions=$(realpath "$1")
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(realpath "$2")" "$bin/lumo-update"
ln -s "$(realpath "$3")" "$bin/lumo-image"
PATH=$bin:$PATH
# shellcheck source=/dev/null
source "$completions/lumo-update"
# shellcheck source=/dev/null
source "$completions/lumo-image"

failures=0

# expect "WORDS..." "EXPECTED..." [contains]: the completions of the last
# word equal EXPECTED (sorted), or with "contains" include each of them.
expect()
{
    local line=$1 expected=$2 mode=${3:-equal}
    read -r -a COMP_WORDS <<<"$line"
    # A line ending in a space completes an empty word.
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    case ${COMP_WORDS[0]} in
        lumo-update) _lumo_update ;;
        lumo-image) _lumo_image ;;
    esac
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    local want
    want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
    if [[ $mode == equal ]]; then
        if [[ $got != "$want" ]]; then
            echo "FAIL: '$line': got '$got', expected '$want'"
            failures=$((failures + 1))
        fi
    else
        local word
        for word in $expected; do
            if [[ " $got " != *" $word "* ]]; then
                echo "FAIL: '$line': '$word' missing from '$got'"
                failures=$((failures + 1))
            fi
        done
    fi
}

expect "lumo-update --he" "--headless --help"
expect "lumo-update --ver" "--version"
expect "lumo-update --emu" "--emulate="
expect "lumo-update " "--headless --list --device --check --image --json --wait --emulate --trace --help --version" contains
expect "lumo-update --emulate = " "normal update-mode refuse-data unplug power-loss small-update-messages" contains
expect "lumo-update --emulate = power" "power-loss"
expect "lumo-update --emulate = refuse-d" "refuse-data"
expect "lumo-update --wait " ""
expect "lumo-update --emulate = normal,serial=7,speed=fast --emulate = update-mode,serial=8,speed=fast --device " \
    "Q7L00000007 Q7L00000008 1-1 1-2"
expect "lumo-update --emulate = normal,serial=4711,speed=fast --device Q7L0000" "Q7L00004711"
expect "lumo-update --emulate = normal,serial=4711,speed=fast --device 1-" "1-1"

expect "lumo-image " "build info verify help --help --version"
expect "lumo-image ver" "verify"
expect "lumo-image build --s" "--size --sra0-size --sra1-size --seed"
expect "lumo-image build --size " ""
expect "lumo-image help " "build info verify"
expect "lumo-image verify --h" "--help"

if [[ $failures -ne 0 ]]; then
    echo "$failures completion(s) wrong"
    exit 1
fi
echo "all completions as expected"
