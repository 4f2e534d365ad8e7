# bash completion for pellmore-batch
# The options are read from `pellmore-batch --help` as it is typed, so that an
# option added to the program is completed without a change here.

_pellmore_batch()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        --type)
            COMPREPLY=($(compgen -W 'upgrade-safely ip-pdu' -- "$cur"))
            return
            ;;
        --group-failure)
            COMPREPLY=($(compgen -W 'hold continue' -- "$cur"))
            return
            ;;
        --import | --retry-failed | --inventory | --credentials | --password-file | --package | --journal | --export)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --ip | --range | --user | --at-once | --pause-ms | --send-interval-ms | --canary | --max-failures | \
            --group-at-once | --tftp-blksize | --tftp-windowsize)
            return
            ;;
    esac
    # The second address of --range.
    if [[ $COMP_CWORD -ge 3 && ${COMP_WORDS[COMP_CWORD - 2]} == --range ]]; then
        return
    fi
    if [[ $cur == -* ]]; then
        local options
        options=$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -oE -- '(^|[[:space:],])--?[[:alnum:]][[:alnum:]-]*' |
            sed -E 's/^[[:space:],]+//' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
}

complete -F _pellmore_batch pellmore-batch
