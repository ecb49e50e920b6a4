# fish completion for quilbo-bot: the command words and their aliases, described in the help text's
# own words, each command's options, and the values of a few options. It never runs quilbo-bot and
# never touches the network.

complete -c quilbo-bot -f

# True when no command word has been typed yet.
function __quilbo_bot_no_command
    set -l words (commandline -opc)
    test (count $words) -eq 1
end

# True when the command word is one of the arguments, and no "--" has ended the options.
function __quilbo_bot_command
    set -l words (commandline -opc)
    test (count $words) -ge 2; or return 1
    contains -- $words[2] $argv; or return 1
    not contains -- -- $words[3..-1]
end

set -l c complete -c quilbo-bot
$c -n __quilbo_bot_no_command -a 'register reg' -d '注册一个机器人账号并登录（kind=bot，会在名字后显示「机器人」）'
$c -n __quilbo_bot_no_command -a login -d '登录已有账号'
$c -n __quilbo_bot_no_command -a logout -d '清掉本地登录信息'
$c -n __quilbo_bot_no_command -a 'whoami me' -d '我是谁'
$c -n __quilbo_bot_no_command -a 'find search' -d '按用户名找人'
$c -n __quilbo_bot_no_command -a 'add friend' -d '加好友'
$c -n __quilbo_bot_no_command -a 'friends ls' -d '好友列表'
$c -n __quilbo_bot_no_command -a 'say send' -d '说一句话'
$c -n __quilbo_bot_no_command -a report -d '汇报任务'
$c -n __quilbo_bot_no_command -a 'threads chats' -d '我在跟谁说话（最后一句 / 未读数）'
$c -n __quilbo_bot_no_command -a 'inbox recv' -d '拉新消息'
$c -n __quilbo_bot_no_command -a watch -d '一直等新消息'
$c -n __quilbo_bot_no_command -a mcp -d '作为 MCP 工具服务接入智能体宿主（标准输入输出）'
$c -n __quilbo_bot_no_command -a config -d '看/改配置'
$c -n __quilbo_bot_no_command -a help -d '帮助'
$c -n __quilbo_bot_no_command -a version -d '版本'
$c -n __quilbo_bot_no_command -s h -l help -d '帮助'
$c -n __quilbo_bot_no_command -s v -l version -d '版本'

# Every command with options answers -h and --help.
set -l with_options register reg login whoami me find search add friend friends ls say send report threads chats inbox recv watch mcp config
$c -n "__quilbo_bot_command $with_options" -s h -l help -d 'show the options'
set -l with_json register reg login whoami me find search add friend friends ls say send report threads chats inbox recv
$c -n "__quilbo_bot_command $with_json" -l json -d 'print JSON'

set -l reg register reg
$c -n "__quilbo_bot_command $reg login" -l user -x -d 'user name'
$c -n "__quilbo_bot_command $reg login" -l pass -x -d 'password, - reads standard input'
$c -n "__quilbo_bot_command $reg login config" -l server -x -a 'http://127.0.0.1:8787' -d 'server URL'
$c -n "__quilbo_bot_command $reg" -l nick -x -d nickname
$c -n "__quilbo_bot_command $reg" -l about -x -d 'what the bot does'
$c -n "__quilbo_bot_command $reg" -l owner -x -d "the owner's user name"
$c -n "__quilbo_bot_command $reg" -l gender -x -a 'male female' -d gender
$c -n "__quilbo_bot_command $reg" -l city -x -d city
$c -n "__quilbo_bot_command $reg" -l country -x -d country
$c -n "__quilbo_bot_command $reg" -l lang -x -a 'zh en' -d language
$c -n '__quilbo_bot_command add friend' -l rel -x -d relation
$c -n '__quilbo_bot_command say send' -l task -x -d 'what the bot is busy with'
$c -n '__quilbo_bot_command report' -l task -x -d 'task name'
$c -n '__quilbo_bot_command report' -l status -x -a 'done doing blocked' -d status
$c -n '__quilbo_bot_command inbox recv watch' -l since -x -a '10m 30m 1h 2h 24h 1d' -d 'since when'
$c -n '__quilbo_bot_command inbox recv watch' -l to -x -d 'only this user'
$c -n '__quilbo_bot_command inbox recv' -l limit -x -d 'at most this many lines'
$c -n '__quilbo_bot_command watch mcp' -l interval -x -a '3s 5s 10s 30s 1m' -d 'how often to poll'
$c -n '__quilbo_bot_command watch' -l hook -x -a '(__fish_complete_command)' -d 'shell command run per message'
$c -n '__quilbo_bot_command watch' -l once -d 'poll once, for cron or a timer'
$c -n '__quilbo_bot_command watch' -l quiet -d 'no start line or heartbeats'
$c -n '__quilbo_bot_command mcp' -l read-only -d 'only the tools that read'
$c -n '__quilbo_bot_command mcp' -l allow -x -d 'the only accounts written to'
