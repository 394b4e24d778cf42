# bash completion for vekalttrace, the alert trace command of the vek cluster.
#
# Completes the options, the value words of -m, -c, --sort and
# --message-width, the format and sort names, time-zone names for --timezone
# and file names for -i and -o. The format and sort names come from the
# command itself (--list-format, --list-sort) when it can tell them, which
# needs an administrator; otherwise, and for everyone else, from the lists
# below. Candidates are matched by plain prefix comparison and never passed
# through compgen -W, whose word list undergoes shell expansion.

_vekalttrace_options=(-h --help --list-sort --list-format -m -r --sort -c --timezone
                      -i -o --print --format --message-width)
_vekalttrace_builtin_formats=(csv csv2 tsv tsv2 txt txt2 txt3 md json html)
_vekalttrace_builtin_sorts=(off asc desc desc-data-asc-sort desc-data-desc-sort
                            asc-data-asc-sort asc-data-desc-sort asc-usort desc-usort)

# Adds to COMPREPLY each of the remaining arguments that begins with $1.
_vekalttrace_add_matches()
{
    local cur=$1 word
    shift
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
}

# Prints the names that "vekalttrace $1" lists on standard error, one a line,
# leaving out the "[...]" headings; prints nothing and fails when the command
# is missing, refuses (not an administrator, no installation) or prints
# anything that does not look like a name.
_vekalttrace_query_names()
{
    local cmd out line names=()
    cmd=$(type -P vekalttrace) || return 1
    out=$("$cmd" "$1" 2>&1 >/dev/null) || return 1
    while IFS= read -r line; do
        [[ $line == \[*\] ]] && continue
        [[ $line =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]] || return 1
        names+=("$line")
    done <<<"$out"
    ((${#names[@]} > 0)) || return 1
    printf '%s\n' "${names[@]}"
}

# Fills _vekalttrace_formats and _vekalttrace_sorts once per shell.
_vekalttrace_load_names()
{
    [[ -n ${_vekalttrace_names_loaded-} ]] && return
    _vekalttrace_names_loaded=1
    local out
    if out=$(_vekalttrace_query_names --list-format); then
        mapfile -t _vekalttrace_formats <<<"$out"
    else
        _vekalttrace_formats=("${_vekalttrace_builtin_formats[@]}")
    fi
    if out=$(_vekalttrace_query_names --list-sort); then
        mapfile -t _vekalttrace_sorts <<<"$out"
    else
        _vekalttrace_sorts=("${_vekalttrace_builtin_sorts[@]}")
    fi
}

# Completes the last name of a --timezone list (names are separated by "#",
# "|" or spaces) from the time-zone database, directory by directory.
_vekalttrace_complete_zone()
{
    local cur=$1 head last zonedir=${TZDIR:-/usr/share/zoneinfo} path
    head=${cur%[#|]*}
    if [[ $head == "$cur" ]]; then
        head=""
        last=$cur
    else
        head=${cur:0:${#head}+1}
        last=${cur:${#head}}
    fi
    [[ -z $head ]] && _vekalttrace_add_matches "$last" local
    [[ -d $zonedir ]] || return
    for path in "$zonedir/$last"*; do
        [[ -e $path ]] || continue
        case ${path##*/} in
            *.tab | *.zi | *.list | posix | right | posixrules | localtime | leapseconds | SECURITY) continue ;;
        esac
        if [[ -d $path ]]; then
            COMPREPLY+=("$head${path#"$zonedir/"}/")
        else
            COMPREPLY+=("$head${path#"$zonedir/"}")
        fi
    done
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

_vekalttrace()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    case $prev in
        -m)
            _vekalttrace_add_matches "$cur" min max
            return
            ;;
        -c)
            _vekalttrace_add_matches "$cur" now
            return
            ;;
        --message-width)
            _vekalttrace_add_matches "$cur" auto
            return
            ;;
        --format)
            _vekalttrace_load_names
            _vekalttrace_add_matches "$cur" "${_vekalttrace_formats[@]}"
            return
            ;;
        --sort)
            _vekalttrace_load_names
            _vekalttrace_add_matches "$cur" 0 1 2 disable no "${_vekalttrace_sorts[@]}"
            return
            ;;
        --timezone)
            _vekalttrace_complete_zone "$cur"
            return
            ;;
        -i | -o)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
    esac
    _vekalttrace_add_matches "$cur" "${_vekalttrace_options[@]}"
}

complete -F _vekalttrace vekalttrace
