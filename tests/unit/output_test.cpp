#include "cli/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fd_swap.h"

namespace {

using support::FdSwap;

TEST(Output, EmitJSON) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  json::Value v = json::Value::object();
  v["name"] = "小助手";
  v["n"] = 2.0;
  std::fflush(stdout);
  {
    FdSwap swap(fileno(out), 1);
    cli::emitJSON(v);
    cli::emitJSON(json::Value::array());
    std::fflush(stdout);
  }
  std::rewind(out);
  char buf[256];
  std::size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "{\n  \"n\": 2,\n  \"name\": \"小助手\"\n}\n[]\n");
}

TEST(OutputDeathTest, Failf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cli::failf("%s %d", "bad", 3), testing::ExitedWithCode(1), "^✗ bad 3\n$");
}

}  // namespace
