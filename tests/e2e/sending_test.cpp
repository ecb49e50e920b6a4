/*
 * End-to-end cases for the bot client's say command (also reachable as send) and its report
 * command. Each CommandCase gives the arguments, how stdin is attached, whether a login exists,
 * the routes a fake service answers, and the exact requests, stdout, stderr and exit status
 * expected. e2e::runCase checks the cases one by one. said and reported turn a JSON body into the
 * request line the fake service records, so one comparison covers method, path and body. The
 * expected bodies are written with their keys in alphabetical order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/command_case.h"

namespace {

using e2e::CommandCase;
using e2e::failing;
using e2e::ok;
using e2e::Stdin;

using e2e::NotLoggedIn;
// Expected on stderr when say has no recipient, including when only options are given and text is
// piped in.
const std::string SayUsage =
    "✗ 用法：quilbo-bot say <用户名> <内容>\n  也可以从 stdin 读：echo 你好 | quilbo-bot say tavrin\n";
// Used for a missing task, an empty --task= and a missing recipient. In the piped case it is
// printed even though stdin holds text, so the task is checked before stdin is read.
const std::string ReportUsage =
    "✗ 用法：quilbo-bot report <用户名> --task \"查杭州天气\" \"今天晴，18-26 度\"\n";
// Printed when the text arguments and stdin together leave nothing but blanks, or when stdin is a
// terminal or /dev/null and is not read.
const std::string SayEmpty = "✗ 内容不能是空的\n";
// Printed when report has a task and recipient but no text. It also comes before the login check.
const std::string ReportEmpty = "✗ 汇报得写结果（内容不能是空的）\n";

// Builds the recorded form of one request: said("{}") gives "POST /api/bot/say {}".
std::string said(const std::string& body) { return "POST /api/bot/say " + body; }
std::string reported(const std::string& body) { return "POST /api/bot/report " + body; }

// Text arguments are joined with single spaces. Blank arguments fall back to the pipe. Piped text
// has CRLF turned into LF and is trimmed: "  from pipe \n\n" is sent as "from pipe".
TEST(Sending, Say) {
  // An empty object as the answer leads to the plain ✓ line rather than printed JSON.
  const e2e::Route sayOk{"POST", "/api/bot/say", ok("{}")};
  // Longer than the 4 MiB line limit: only the line before it is sent.
  const std::string huge = "first line\n" + std::string(5u << 20, 'x') + "\nlast\n";
  // Only one leading @ is stripped from the recipient, and blanks are kept. The ✓ line adds @ to
  // the recipient as typed, so "@@bob" is sent as "@bob" but printed as "@@bob", and " bob " is
  // printed as "@ bob ". Text after -- may begin with -.
  const std::vector<CommandCase> cases = {
      {.name = "@bob hello world",
       .args = {"say", "@bob", "hello", "world"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"hello world","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n"},
      {.name = "the alias, a task after the text",
       .args = {"send", "bob", "在吗", "--task", "写周报"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"写周报","text":"在吗","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n"},
      {.name = "piped text with CRLF",
       .args = {"say", "bob"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"a\nb","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n",
       .in = Stdin::Pipe,
       .input = "a\r\nb"},
      {.name = "blank text arguments read the pipe",
       .args = {"say", "bob", " ", "\t"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"from pipe","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n",
       .in = Stdin::Pipe,
       .input = "  from pipe \n\n"},
      {.name = "a pipe of blank lines is no text",
       .args = {"say", "bob"},
       .err = SayEmpty,
       .status = 1,
       .in = Stdin::Pipe,
       .input = "\n \r\n\t\n"},
      {.name = "a terminal is never waited for",
       .args = {"say", "bob"},
       .err = SayEmpty,
       .status = 1,
       .in = Stdin::Pty},
      {.name = "nor /dev/null", .args = {"say", "bob"}, .err = SayEmpty, .status = 1, .in = Stdin::DevNull},
      {.name = "a line over 4 MiB ends the reading",
       .args = {"say", "bob"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"first line","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n",
       .in = Stdin::Pipe,
       .input = huge},
      {.name = "text beginning with - after --",
       .args = {"say", "--", "bob", "-5"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"-5","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n"},
      {.name = "options before --, the rest is text",
       .args = {"say", "--task", "t", "--", "@bob", "-n", "x"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"t","text":"-n x","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n"},
      {.name = "text beginning with - through the pipe",
       .args = {"say", "bob"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"-5","to":"bob"})")},
       .out = "✓ 发出去了 → @bob\n",
       .in = Stdin::Pipe,
       .input = "-5\n"},
      {.name = "a lone @ is sent as an empty recipient",
       .args = {"say", "@", "hi"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"hi","to":""})")},
       .out = "✓ 发出去了 → @\n"},
      {.name = "@@bob keeps one @",
       .args = {"say", "@@bob", "hi"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"hi","to":"@bob"})")},
       .out = "✓ 发出去了 → @@bob\n"},
      {.name = "a recipient with blanks",
       .args = {"say", " bob ", "hi"},
       .routes = {sayOk},
       .sent = {said(R"({"task":"","text":"hi","to":" bob "})")},
       .out = "✓ 发出去了 → @ bob \n"},
      {.name = "json prints the answer",
       .args = {"say", "--json", "bob", "hi"},
       .routes = {{"POST", "/api/bot/say", ok(R"({"ok":true,"id":"m1"})")}},
       .sent = {said(R"({"task":"","text":"hi","to":"bob"})")},
       .out = "{\n  \"id\": \"m1\",\n  \"ok\": true\n}\n"},
      {.name = "the service's error",
       .args = {"say", "bob", "hi"},
       .routes = {{"POST", "/api/bot/say", failing(403, R"({"error":"你们还不是好友"})")}},
       .sent = {said(R"({"task":"","text":"hi","to":"bob"})")},
       .err = "✗ 你们还不是好友\n",
       .status = 1},
      {.name = "no recipient", .args = {"say"}, .err = SayUsage, .status = 1},
      {.name = "only options",
       .args = {"say", "--task", "x"},
       .err = SayUsage,
       .status = 1,
       .in = Stdin::Pipe,
       .input = "hi"},
      {.name = "the content check comes before the login check",
       .args = {"say", "bob"},
       .err = SayEmpty,
       .status = 1,
       .loggedIn = false},
      {.name = "not logged in",
       .args = {"say", "bob", "hi"},
       .err = NotLoggedIn,
       .status = 1,
       .loggedIn = false},
  };
  // runCase records failures on the test, so every case is run even after one fails.
  for (const CommandCase& c : cases) e2e::runCase(c);
}

// --task and --status take either "--opt value" or "--opt=value". The status defaults to done and
// any other value is sent verbatim. The ✓ line shows the recipient, the status in brackets and the
// task, with two spaces before the bracket.
TEST(Sending, Report) {
  // Answers every report with an empty object, so the ✓ line is printed rather than JSON.
  const e2e::Route reportOk{"POST", "/api/bot/report", ok("{}")};
  // In the first case the text arguments "晴，18-26" and "度" are joined with one space into "晴，18-26
  // 度". Unlike say, report's usage error comes before stdin is read, as the "no task comes before
  // the pipe" case shows.
  const std::vector<CommandCase> cases = {
      {.name = "the status defaults to done",
       .args = {"report", "@alice", "--task", "查天气", "晴，18-26", "度"},
       .routes = {reportOk},
       .sent = {reported(R"({"status":"done","task":"查天气","text":"晴，18-26 度","to":"alice"})")},
       .out = "✓ 汇报了 → @alice  [done] 查天气\n"},
      {.name = "any status goes as typed",
       .args = {"report", "alice", "--task=t", "--status", "卡住了", "x"},
       .routes = {reportOk},
       .sent = {reported(R"({"status":"卡住了","task":"t","text":"x","to":"alice"})")},
       .out = "✓ 汇报了 → @alice  [卡住了] t\n"},
      {.name = "piped text",
       .args = {"report", "bob", "--task", "t", "--status=doing"},
       .routes = {reportOk},
       .sent = {reported(R"({"status":"doing","task":"t","text":"line1\nline2","to":"bob"})")},
       .out = "✓ 汇报了 → @bob  [doing] t\n",
       .in = Stdin::Pipe,
       .input = "line1\r\nline2"},
      {.name = "text beginning with - after --",
       .args = {"report", "--task", "t", "--", "bob", "-x"},
       .routes = {reportOk},
       .sent = {reported(R"({"status":"done","task":"t","text":"-x","to":"bob"})")},
       .out = "✓ 汇报了 → @bob  [done] t\n"},
      {.name = "json prints the answer",
       .args = {"report", "bob", "--task", "t", "--json", "ok"},
       .routes = {{"POST", "/api/bot/report", ok(R"({"ok":true})")}},
       .sent = {reported(R"({"status":"done","task":"t","text":"ok","to":"bob"})")},
       .out = "{\n  \"ok\": true\n}\n"},
      {.name = "the service's error",
       .args = {"report", "bob", "--task", "t", "ok"},
       .routes = {{"POST", "/api/bot/report", failing(500, R"({"error":"boom"})")}},
       .sent = {reported(R"({"status":"done","task":"t","text":"ok","to":"bob"})")},
       .err = "✗ boom\n",
       .status = 1},
      {.name = "no task, though text is given",
       .args = {"report", "bob", "done it"},
       .err = ReportUsage,
       .status = 1},
      {.name = "no task comes before the pipe",
       .args = {"report", "bob"},
       .err = ReportUsage,
       .status = 1,
       .in = Stdin::Pipe,
       .input = "result"},
      {.name = "an empty task", .args = {"report", "bob", "--task=", "x"}, .err = ReportUsage, .status = 1},
      {.name = "no recipient", .args = {"report", "--task", "t"}, .err = ReportUsage, .status = 1},
      {.name = "no text on a terminal",
       .args = {"report", "bob", "--task", "t"},
       .err = ReportEmpty,
       .status = 1,
       .in = Stdin::Pty},
      {.name = "no text on /dev/null",
       .args = {"report", "bob", "--task", "t"},
       .err = ReportEmpty,
       .status = 1},
      {.name = "the content check comes before the login check",
       .args = {"report", "bob", "--task", "t"},
       .err = ReportEmpty,
       .status = 1,
       .loggedIn = false},
      {.name = "not logged in",
       .args = {"report", "bob", "--task", "t", "x"},
       .err = NotLoggedIn,
       .status = 1,
       .loggedIn = false},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

// Both -h and --help print the flag list on stderr. The flags are sorted by name and shown with
// single dashes. The send alias reports itself as say, and report shows "done" as the default for
// -status.
TEST(Sending, HelpListsTheOptions) {
  const std::vector<CommandCase> cases = {
      {.name = "send",
       .args = {"send", "-h"},
       .err = "Usage of say:\n  -json\n    \t输出 JSON\n  -task string\n    "
              "\t这轮在干什么（可选，会显示在气泡上）\n"},
      {.name = "report",
       .args = {"report", "--help"},
       .err = "Usage of report:\n  -json\n    \t输出 JSON\n  -status string\n    \tdone / doing / blocked "
              "(default "
              "\"done\")\n  -task string\n    \t任务名（必填），例如「查杭州天气」\n"},
  };
  for (const CommandCase& c : cases) e2e::runCase(c);
}

}  // namespace
