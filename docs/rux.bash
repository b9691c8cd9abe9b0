# bash completion for rux, unrux and ruxcat; made by python -m ruxfile._manpage
# from the command's option table.
_rux() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local word compressed=0 options=1 i
    case $prev in
        -S|--suffix|-T|--threads|-B|--chunk-size) return ;;  # a value: nothing to offer
    esac
    [[ ${COMP_WORDS[0]##*/} == rux ]] || compressed=1  # unrux, ruxcat
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --) options=0; break ;;
            --decompress|--uncompress|--test|--list|--recover) compressed=1 ;;
            --*) ;;
            -*) word=${word%%[STB]*}
                [[ $word == *[dtl]* ]] && compressed=1 ;;
        esac
    done
    if ((options)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-z --compress -d --decompress --uncompress -t --test -l --list -r --recursive --recover -c --stdout --to-stdout -k --keep --rm -f --force -S --suffix -1 -2 -3 -4 -5 -6 -7 -8 -9 --fast --best -T --threads -B --chunk-size -v --verbose -q --quiet --no-progress -V --version' -- "$cur"))
    elif ((compressed)); then
        COMPREPLY=($(compgen -f -X '!*.rux' -- "$cur") $(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _rux rux unrux ruxcat
