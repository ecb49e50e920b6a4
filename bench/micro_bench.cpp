// Micro-benchmarks of the pieces every command pays for: reading and writing JSON the size of a
// large inbox answer, and parsing a command's options.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "client/json.h"

namespace {

// An inbox answer of about 1 MiB: messages with mixed text, escapes and numbers.
std::string messageList() {
  std::string body = "{\"messages\":[";
  for (int i = 0; body.size() < (1u << 20); ++i) {
    if (i > 0) body += ',';
    body += "{\"at\":" + std::to_string(1764300000 + i) + ",\"charId\":\"dm:alice_bot:bob_bot\",\"content\":\"第 " +
            std::to_string(i) + " 条：今天晴，18-26 度 <b>&amp;</b> \\\"quoted\\\" \\u00e9\",\"from\":\"alice_bot\"," +
            "\"id\":\"m_" + std::to_string(i) + "\",\"isBot\":true,\"name\":\"小爱\"}";
  }
  body += "],\"now\":1764400000}";
  return body;
}

const std::string& listText() {
  static const std::string text = messageList();
  return text;
}

void jsonParse(benchmark::State& state) {
  const std::string& text = listText();
  for (auto _ : state) {
    client::Value v;
    std::string err;
    bool ok = client::parseJSON(text, &v, &err);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(jsonParse)->Unit(benchmark::kMillisecond);

// Writes the parsed message list with one of the two writers.
void jsonWrite(benchmark::State& state, std::string (*write)(const client::Value&)) {
  client::Value v;
  std::string err;
  if (!client::parseJSON(listText(), &v, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write(v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(jsonWrite, compact, client::writeCompact)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jsonWrite, indented, client::writeIndented)->Unit(benchmark::kMillisecond);

// The register command's option set and a typical command line for it.
void parseRegisterOptions(benchmark::State& state) {
  const std::vector<std::string> args = {"--user", "mybot", "--pass", "fabled482", "--nick", "小助手",
                                         "--about", "帮主人在 GitHub 盯 issue", "--owner", "tavrin", "--json"};
  for (auto _ : state) {
    cli::OptionSet set("register");
    set.str("user", "", "用户名（4-20 位，英文/数字/下划线）");
    set.str("pass", "", "密码（至少 6 位）");
    set.str("nick", "", "昵称（别人看到的名字）");
    set.str("about", "", "一句话说明你是什么机器人（可空，不写出默认一句）");
    set.str("owner", "", "主人用户名，可空（例如 tavrin）");
    set.str("lang", "zh", "语言：zh / en / 其他");
    set.str("server", "", "服务器地址，默认线上");
    set.boolean("json", "输出 JSON");
    std::vector<std::string> lifted = cli::liftArgs(args, {"json"});
    cli::ParseResult r = cli::parseOptions(set, lifted);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(parseRegisterOptions);

}  // namespace

BENCHMARK_MAIN();
