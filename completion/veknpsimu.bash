# bash completion for veknpsimu, the network-partition simulation command of
# the vek cluster.
#
# The first argument is one of -s, -t, -v, -h and --help; after -s come the names of
# the configured servers, each offered once, as the command refuses a name
# given twice. The names are read from the <server name="..."> elements of
# etc/vek.conf in the installation (VEK_INSTALL_PATH when it names a
# directory, else /opt/vek). Names from the file are matched by plain prefix
# comparison and never passed through compgen -W or eval, whose word
# lists undergo shell expansion.

# Prints the installation directory the commands use.
_veknpsimu_install_path()
{
    if [[ -n ${VEK_INSTALL_PATH-} && -d $VEK_INSTALL_PATH ]]; then
        printf '%s\n' "$VEK_INSTALL_PATH"
    else
        printf '%s\n' /opt/vek
    fi
}

# Turns the five predefined XML entities of $1 back into characters.
_veknpsimu_xml_unescape()
{
    local s=$1
    # The replacements are quoted: bash 5.2 reads a bare "&" there as the
    # matched text.
    s=${s//"&lt;"/"<"}
    s=${s//"&gt;"/">"}
    s=${s//"&quot;"/'"'}
    s=${s//"&apos;"/"'"}
    s=${s//"&amp;"/"&"}
    printf '%s\n' "$s"
}

# Prints the server names of the configuration, one a line, in document
# order. Comments are dropped first, so that a commented-out server is not
# offered; a name attribute may be quoted either way.
_veknpsimu_server_names()
{
    local conf text rest tag
    conf="$(_veknpsimu_install_path)/etc/vek.conf"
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
            _veknpsimu_xml_unescape "${BASH_REMATCH[2]}"
        fi
    done
}

_veknpsimu()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        local opt
        for opt in -s -t -v -h --help; do
            [[ $opt == "$cur"* ]] && COMPREPLY+=("$opt")
        done
        return
    fi
    [[ ${COMP_WORDS[1],,} == -s ]] || return

    local name given i taken quoted
    while IFS= read -r name; do
        [[ -n $name && $name == "$cur"* ]] || continue
        taken=""
        for ((i = 2; i < ${#COMP_WORDS[@]}; i++)); do
            ((i == COMP_CWORD)) && continue
            given=${COMP_WORDS[i]}
            [[ $given == "$name" ]] && taken=1
        done
        [[ -n $taken ]] && continue
        # A name that holds characters the shell treats specially is offered
        # quoted, so that accepting it gives the command that very name.
        if [[ $name =~ ^[A-Za-z0-9._+@%=,-]+$ ]]; then
            COMPREPLY+=("$name")
        else
            printf -v quoted '%q' "$name"
            COMPREPLY+=("$quoted")
        fi
    done < <(_veknpsimu_server_names)
}

complete -F _veknpsimu veknpsimu
