// Micro-benchmarks of the pieces every command pays for: reading and writing JSON the size of a
// large inbox answer (1 MiB and 8 MiB) against nlohmann's own parse and dump, and parsing a
// command's options. Each writer is measured end to end (a fresh string per run, as a command
// pays it) and on a warmed, reused buffer (the writer alone, without the allocator's page faults).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "json/json.h"

namespace {

// An inbox answer of about `size` bytes: messages with mixed text, escapes and numbers.
std::string messageList(std::size_t size) {
  std::string body = "{\"messages\":[";
  for (int i = 0; body.size() < size; ++i) {
    if (i > 0) body += ',';
    body += "{\"at\":" + std::to_string(1764300000 + i) +
            ",\"charId\":\"dm:alice_bot:bob_bot\",\"content\":\"第 " + std::to_string(i) +
            " 条：今天晴，18-26 度 <b>&amp;</b> \\\"quoted\\\" \\u00e9\",\"from\":\"alice_bot\"," +
            "\"id\":\"m_" + std::to_string(i) + "\",\"isBot\":true,\"name\":\"小爱\"}";
  }
  body += "],\"now\":1764400000}";
  return body;
}

const std::string& listText(int mib) {
  static const std::string one = messageList(1u << 20), eight = messageList(8u << 20);
  return mib == 1 ? one : eight;
}

const json::Value& listValue(int mib) {
  static const json::Value one = json::Value::parse(listText(1)), eight = json::Value::parse(listText(8));
  return mib == 1 ? one : eight;
}

void throughput(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void readOurs(benchmark::State& state, int mib) {
  const std::string& text = listText(mib);
  for (auto _ : state) {
    json::Value v;
    std::string err;
    bool ok = json::parseJSON(text, &v, &err);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
  }
  throughput(state, text.size());
}

void readNlohmann(benchmark::State& state, int mib) {
  const std::string& text = listText(mib);
  for (auto _ : state) {
    json::Value v = json::Value::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  throughput(state, text.size());
}

// A fresh string per run, as a command pays it.
void writeOurs(benchmark::State& state, int mib, bool indent) {
  const json::Value& v = listValue(mib);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = indent ? json::writeIndented(v) : json::writeCompact(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  throughput(state, bytes);
}

void writeNlohmann(benchmark::State& state, int mib, bool indent) {
  const json::Value& v = listValue(mib);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = indent ? v.dump(2) : v.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  throughput(state, bytes);
}

// The writer alone: one buffer, warmed by the first run and reused.
void writeOursWarm(benchmark::State& state, int mib, bool indent) {
  const json::Value& v = listValue(mib);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (indent)
      json::appendIndented(v, &out);
    else
      json::appendCompact(v, &out);
    benchmark::DoNotOptimize(out.data());
  }
  throughput(state, out.size());
}

// The indented form streamed to a file in chunks, as emitJSON can write it.
void streamOurs(benchmark::State& state, int mib) {
  const json::Value& v = listValue(mib);
  std::FILE* f = std::fopen("/dev/null", "w");
  if (f == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(json::writeIndentedLine(f, v));
  std::fclose(f);
  throughput(state, json::writeIndented(v).size() + 1);
}

void writeNlohmannWarm(benchmark::State& state, int mib, bool indent) {
  const json::Value& v = listValue(mib);
  std::string out;
  for (auto _ : state) {
    out.clear();
    nlohmann::detail::serializer<json::Value> s(nlohmann::detail::output_adapter<char>(out), ' ');
    s.dump(v, indent, false, indent ? 2u : 0u);
    benchmark::DoNotOptimize(out.data());
  }
  throughput(state, out.size());
}

#define SIZES(name, fn, ...)                                                                       \
  BENCHMARK_CAPTURE(fn, name##_1MiB, 1 __VA_OPT__(, ) __VA_ARGS__)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(fn, name##_8MiB, 8 __VA_OPT__(, ) __VA_ARGS__)->Unit(benchmark::kMillisecond)

SIZES(read, readOurs);
SIZES(read, readNlohmann);
SIZES(compact, writeOurs, false);
SIZES(compact, writeNlohmann, false);
SIZES(indented, writeOurs, true);
SIZES(indented, writeNlohmann, true);
SIZES(compact, writeOursWarm, false);
SIZES(indented, writeOursWarm, true);
SIZES(indented, streamOurs);
SIZES(compact, writeNlohmannWarm, false);
SIZES(indented, writeNlohmannWarm, true);

// The register command's option set and a typical command line for it.
void parseRegisterOptions(benchmark::State& state) {
  const std::vector<std::string> args = {"--user",  "mybot",  "--pass",  "fabled482",
                                         "--nick",  "小助手", "--about", "帮主人在 GitHub 盯 issue",
                                         "--owner", "tavrin", "--json"};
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
