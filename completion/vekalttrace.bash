# bash completion for vekalttrace, the alert trace command of the vek cluster.
#
# Completes the options, the value words of -m, -c, --sort and
# --message-width, the format and sort names, time-zone names for --timezone
# and file names for -i and -o; for the filters, the words of the times, the
# units of --span, the types and the configured servers (the last item of a
# comma-separated list). The format and sort names come from the
# command itself (--list-format, --list-sort) when it can tell them, which
# needs an administrator; otherwise, and for everyone else, from the lists
# below. Candidates are matched by plain prefix comparison and never passed
# through compgen -W, whose word list undergoes shell expansion.

_vekalttrace_options=(-h --help --list-sort --list-format -m -r --sort -c --timezone
                      -i -o --print --format --message-width)
_vekalttrace_options+=(--since --until --around --span --server --type --module --grep)
_vekalttrace_types=(error warning information)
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

# Prints the installation directory the command uses.
_vekalttrace_install_path()
{
    if [[ -n ${VEK_INSTALL_PATH-} && -d $VEK_INSTALL_PATH ]]; then
        printf '%s\n' "$VEK_INSTALL_PATH"
    else
        printf '%s\n' /opt/vek
    fi
}

# Prints the server names of etc/vek.conf in the installation, one a line,
# in document order, as veknpsimu's completion reads them: comments dropped
# first, a name attribute quoted either way, the five predefined XML
# entities turned back into characters. Nothing from the file is ever
# expanded by the shell.
_vekalttrace_server_names()
{
    local conf text rest tag name
    conf="$(_vekalttrace_install_path)/etc/vek.conf"
    [[ -r $conf ]] || return
    text=$(<"$conf")
    while [[ $text == *'<!--'*'-->'* ]]; do
        rest=${text#*'<!--'}
        text=${text%%'<!--'*}${rest#*'-->'}
    done
    local re_dq='^<server[[:space:]]([^>]*[[:space:]])?name[[:space:]]*=[[:space:]]*"([^"]*)"'
    local re_sq="^<server[[:space:]]([^>]*[[:space:]])?name[[:space:]]*=[[:space:]]*'([^']*)'"
    while [[ $text == *'<server'* ]]; do
        text=${text#*'<server'}
        tag="<server${text%%>*}>"
        if [[ $tag =~ $re_dq || $tag =~ $re_sq ]]; then
            name=${BASH_REMATCH[2]}
            name=${name//"&lt;"/"<"}
            name=${name//"&gt;"/">"}
            name=${name//"&quot;"/'"'}
            name=${name//"&apos;"/"'"}
            name=${name//"&amp;"/"&"}
            printf '%s\n' "$name"
        fi
    done
}

# Completes the last item of a comma-separated list in $1 from the remaining
# arguments, leaving out the items the list already holds (without regard to
# case, as the command compares them). A word that holds characters the shell
# treats specially is offered quoted; the items before it stay as typed.
_vekalttrace_complete_list()
{
    local cur=$1 head="" last=$1 word g given taken quoted
    shift
    if [[ $cur == *,* ]]; then
        head=${cur%,*},
        last=${cur##*,}
    fi
    for word in "$@"; do
        [[ -n $word && ${word,,} == "${last,,}"* ]] || continue
        taken=""
        IFS=, read -ra given <<<"$head"
        for g in "${given[@]}"; do
            [[ ${g,,} == "${word,,}" ]] && taken=1
        done
        [[ -n $taken ]] && continue
        if [[ $word =~ ^[A-Za-z0-9._+@%=-]+$ ]]; then
            COMPREPLY+=("$head$word")
        else
            printf -v quoted '%q' "$word"
            COMPREPLY+=("$head$quoted")
        fi
    done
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
        --since | --until | --around)
            _vekalttrace_add_matches "$cur" now today
            return
            ;;
        --span)
            # A number is offered with each unit of -c; nothing yet, a few spans.
            if [[ $cur =~ [0-9]$ ]]; then
                COMPREPLY=("${cur}s" "${cur}m" "${cur}h" "${cur}d" "${cur}ms")
            else
                _vekalttrace_add_matches "$cur" 30s 1m 5m 15m 1h
            fi
            return
            ;;
        --type)
            _vekalttrace_complete_list "$cur" "${_vekalttrace_types[@]}"
            return
            ;;
        --server)
            local names=() name
            while IFS= read -r name; do
                names+=("$name")
            done < <(_vekalttrace_server_names)
            _vekalttrace_complete_list "$cur" "${names[@]}"
            return
            ;;
        --module | --grep)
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
