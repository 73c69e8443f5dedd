# bash completion for tpack(1): its commands, then a file or a folder wherever
# an argument names one.

_tpack() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'new fmt feed sha256 export manifest extract legacy
            launcher help --help --version' -- "$cur")
        return
    fi

    # What each argument of a command names, in order; "text" completes nothing.
    local -A arguments=(
        [new]='text text' [fmt]='file' [feed]='file text file' [sha256]='file'
        [export]='folder file' [manifest]='file' [extract]='file folder'
        [legacy]='text file' [launcher]='file')
    local command=${COMP_WORDS[1]} index=$((COMP_CWORD - 2))
    if [[ $command == fmt ]]; then
        if ((COMP_CWORD == 2)) && [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '-w' -- "$cur")
            return
        fi
        [[ ${COMP_WORDS[2]} == -w ]] && ((index--))
    fi
    local kinds=(${arguments[${command:-none}]-})
    case ${kinds[index]-} in
        file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        folder)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
    esac
} &&
    complete -F _tpack tpack
