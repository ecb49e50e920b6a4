# fish completion for quilbo-server: its options, an address for --listen and files for --db. It
# never runs quilbo-server.

complete -c quilbo-server -f
complete -c quilbo-server -l listen -x -a '127.0.0.1:8787 127.0.0.1:0' -d 'address to listen on'
complete -c quilbo-server -l db -r -F -d 'database file'
complete -c quilbo-server -s h -l help -d 'show this help'
complete -c quilbo-server -l version -d 'show the version'
