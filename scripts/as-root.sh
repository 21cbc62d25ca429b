# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the scripts that need root:
#   as_root VAR,VAR,... "$0" "$@"
# returns at once as root; otherwise starts the script again as root, through
# sudo when it is installed, else pkexec, keeping the named variables, or says
# that it needs root and exits.
as_root() {
    local keep=$1
    shift
    [ "$(id -u)" -eq 0 ] && return 0
    local self
    self=$(readlink -f "$1")
    shift
    if command -v sudo >/dev/null 2>&1; then
        exec sudo --preserve-env="$keep" "$self" "$@"
    fi
    if command -v pkexec >/dev/null 2>&1; then
        # pkexec starts from a clean environment: hand the variables over.
        local names name vars=()
        IFS=, read -r -a names <<<"$keep"
        for name in "${names[@]}"; do
            [ -n "${!name+x}" ] && vars+=("$name=${!name}")
        done
        exec pkexec env "${vars[@]}" "$self" "$@"
    fi
    echo "${self##*/} needs root: run it as root (neither sudo nor pkexec is installed)." >&2
    exit 1
}
