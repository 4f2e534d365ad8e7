# bash completion for pellmore-batch
# The options are read from `pellmore-batch --help` as it is typed, so that an
# option added to the program is completed without a change here.

# The SNMP profiles of the credentials file named on the command line: the
# NAME of each "[snmp NAME]" line. Nothing without --credentials, or when the
# file is not a regular file that can be read.
_pellmore_batch_snmp_profiles()
{
    local file= i
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        [[ $i -eq $COMP_CWORD ]] && continue
        case ${COMP_WORDS[i]} in
            --credentials)
                file=${COMP_WORDS[i + 1]}
                # "--credentials=FILE", split by bash at the "=".
                [[ $file == = ]] && file=${COMP_WORDS[i + 2]}
                ;;
            --credentials=*)
                file=${COMP_WORDS[i]#--credentials=}
                ;;
        esac
    done
    [[ $file == '~/'* ]] && file=$HOME/${file#'~/'}
    [[ -n $file && -f $file && -r $file ]] || return
    local line
    local re='^[[:space:]]*\[snmp[[:space:]]+([^]]*[^][:space:]])[[:space:]]*\][[:space:]]*$'
    while IFS= read -r line || [[ -n $line ]]; do
        line=${line%$'\r'}
        [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done <"$file"
}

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
        --version-oid)
            # sysDescr.0 and ENTITY-MIB entPhysicalSoftwareRev.1.
            COMPREPLY=($(compgen -W '1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.47.1.1.1.1.10.1' -- "$cur"))
            return
            ;;
        --snmp)
            local name quoted
            while IFS= read -r name; do
                if [[ $name == "$cur"* ]]; then
                    printf -v quoted '%q' "$name"
                    COMPREPLY+=("$quoted")
                fi
            done < <(_pellmore_batch_snmp_profiles)
            return
            ;;
        --import | --retry-failed | --inventory | --credentials | --password-file | --package | --journal | --export | \
            --snmp-community-file)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --ip | --range | --user | --at-once | --pause-ms | --send-interval-ms | --canary | --max-failures | \
            --group-at-once | --tftp-blksize | --tftp-windowsize | --reboot-grace | --back-within | --retries | \
            --retry-delay | --expect-version | --sha256)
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
