# bash completion for tpack(1): its commands, then a file or a folder wherever
# an argument names one.
#
# The commands and their arguments come from tpack itself, one command a line as
# its usage line writes it ("fmt [-w] FILE", from `tpack help --commands`), so a
# new command completes as soon as tpack has it. An argument is read by its
# name: one that ends in DIR is a folder, ID, NAME and URL are text, which
# completes nothing, and any other is a file.

_tpack() {
    local cur=${COMP_WORDS[COMP_CWORD]} program=${COMP_WORDS[0]/#\~/$HOME}
    COMPREPLY=()
    # Without the program there is nothing to ask, and nothing to run either.
    command -v -- "$program" >/dev/null 2>&1 || return
    local listing
    listing=$("$program" help --commands 2>/dev/null) || return

    local names=() synopsis=() line
    while read -r -a line; do
        ((${#line[@]})) || continue
        names+=("${line[0]}")
        [[ ${line[0]} == "${COMP_WORDS[1]}" ]] && synopsis=("${line[@]:1}")
    done <<<"$listing"
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "${names[*]} help --help --version" -- "$cur")
        return
    fi

    # Options come before the operands; brackets mark what may be left out.
    local options=() operands=() word
    for word in "${synopsis[@]}"; do
        word=${word#\[}
        word=${word%\]}
        if [[ $word == -* ]]; then options+=("$word"); else operands+=("$word"); fi
    done
    local first=2 # the word of the first operand, past the options given
    while ((first < COMP_CWORD)) && [[ ${COMP_WORDS[first]} == -* && " ${options[*]} " == *" ${COMP_WORDS[first]} "* ]]; do
        ((first++))
    done
    if [[ $cur == -* ]] && ((first == COMP_CWORD && ${#options[@]})); then
        mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
        return
    fi

    case ${operands[COMP_CWORD - first]-} in
        '' | ID | NAME | URL) ;;
        *DIR)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
        *)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
    esac
} &&
    complete -F _tpack tpack
