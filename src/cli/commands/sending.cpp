/*
 * Implements the say and report commands. Each takes the first positional as the target, takes the
 * message from the remaining positionals or else from standard input, builds a request body
 * through the service helpers, and POSTs it as the logged-in user. It then prints a confirmation
 * line, or the answer as JSON with --json. report differs from say in requiring --task, which is
 * checked before any input is read, and in sending a status.
 */
#include <cstdio>
#include <string>

#include "cli/commands/commands.h"
#include "cli/input.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/session.h"
#include "client/service.h"
#include "config/cfg.h"
#include "json/json.h"

namespace cli {

namespace {

namespace service = client::service;
using json::Value;

constexpr const char* SayUsage =
    "用法：quilbo-bot say <用户名> <内容>\n  也可以从 stdin 读：echo 你好 | quilbo-bot say tavrin";
constexpr const char* ReportUsage =
    "用法：quilbo-bot report <用户名> --task \"查杭州天气\" \"今天晴，18-26 度\"";

// Joins the positionals from index 1 onward; standard input is read only when that text is empty.
// A stdin that cannot be read as UTF-8 is reported through failf.
std::string messageText(const Args& pos) {
  std::string text = joinedText(pos, 1);
  if (text.empty() && !readStdinText(&text)) {
    failf("%s", "从 stdin 读到的内容不是 UTF-8（也不是控制台代码页的文字），没有发出去");
  }
  return text;
}

}  // namespace

int cmdSay(const Args& args) {
  OptionSet set("say");
  std::string* task = set.str("task", "", "这轮在干什么（可选，会显示在气泡上）");
  bool* json = set.boolean("json", "输出 JSON");
  Args pos = parseOrExit(set, liftArgs(args, {"json"}));

  if (pos.empty()) failf("%s", SayUsage);
  std::string to = steps::targetName(pos[0]);
  std::string text = messageText(pos);
  // This also catches piped input that trims down to nothing, such as a pipe of blank lines.
  if (text.empty()) failf("%s", "内容不能是空的");

  // The task is optional here and is passed on as an empty string when not given.
  Value body = service::sayBody(to, text, *task);
  Value ans = callOrFail(loggedInCfg(), "POST", service::SayPath, &body);
  if (*json) {
    emitJSON(ans);
    return 0;
  }
  out("✓ 发出去了 → @" + to + "\n");
  return 0;
}

int cmdReport(const Args& args) {
  OptionSet set("report");
  std::string* task = set.str("task", "", "任务名（必填），例如「查杭州天气」");
  // The status is passed on as given; nothing here checks it against the three listed words.
  std::string* status = set.str("status", "done", "done / doing / blocked");
  bool* json = set.boolean("json", "输出 JSON");
  Args pos = parseOrExit(set, liftArgs(args, {"json"}));

  // Checked before anything is read from standard input.
  if (pos.empty() || task->empty()) failf("%s", ReportUsage);
  std::string to = steps::targetName(pos[0]);
  std::string text = messageText(pos);
  if (text.empty()) failf("%s", "汇报得写结果（内容不能是空的）");

  Value body = service::reportBody(to, *task, *status, text);
  Value ans = callOrFail(loggedInCfg(), "POST", service::ReportPath, &body);
  if (*json) {
    emitJSON(ans);
    return 0;
  }
  out("✓ 汇报了 → @" + to + "  [" + *status + "] " + *task + "\n");
  return 0;
}

}  // namespace cli
