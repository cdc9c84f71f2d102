# bash completion for vane, Netvane's engine from the shell.
_vane() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="get post serve cookie group mail md5 base64 addresses version"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --help" -- "$cur"))
    return
  fi
  case $prev in
    -o|--output|--attach|--tls) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -H|--header|--max-time|--port|--server|--from|--to|--cc|--subject|-d|--data) return ;;
    --data-binary) COMPREPLY=($(compgen -W "@-" -- "$cur") $(compgen -f -P @ -- "${cur#@}")); return ;;
  esac
  local options
  case ${words[1]} in
    get) options="-o --output -H --header -L --location -i --include -f --fail --max-time -s --silent --help" ;;
    post) options="--data --data-binary -o --output -H --header -L --location -i --include -f --fail --max-time -s --silent --help" ;;
    serve) options="--port --tls --help"
      [[ $cur != -* ]] && { COMPREPLY=($(compgen -d -- "$cur")); return; } ;;
    cookie) ((cword == 2)) && { COMPREPLY=($(compgen -W "get set" -- "$cur")); return; }
      options="--hold --help" ;;
    group) ((cword == 2)) && { COMPREPLY=($(compgen -W "listen send" -- "$cur")); return; }
      options="--help" ;;
    mail) options="--server --from --to --cc --subject --attach --help" ;;
    md5) [[ $cur != -* ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; }
      options="--help" ;;
    base64) options="-d --decode --help" ;;
    *) options="--help" ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _vane vane
