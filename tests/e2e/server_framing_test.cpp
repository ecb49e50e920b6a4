// quilbo-server end to end at the byte level: how a request's framing is read (RFC 9112), HEAD,
// and what a request without a token or with the wrong media type costs the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/server_api.h"
#include "e2e/server_fixture.h"
#include "e2e/server_raw.h"
#include "support/bounds.h"
#include "support/env.h"
#include "support/process.h"

namespace {

using namespace e2e::api;
using namespace e2e::raw;
using namespace std::chrono_literals;

// An answer as the server writes it, byte for byte.
std::string answerBytes(int status, const std::string& reason, const std::string& body, bool close,
                        const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + extra +
         (close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n") + body;
}

const std::string Unreadable = R"({"error":"请求看不懂"})";
const std::string NoToken = R"({"error":"要先登录"})";
const std::string NoRoute = R"({"error":"没有这个接口"})";
// A body and the Content-Length that counts it, ending a request's head.
std::string sized(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// A request that smuggled bytes would turn into a second answer; the follow-up shows there is none.
const std::string Smuggled = "GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServerFraming, EachFramingIsReadByTheRfcOrRefusedAndClosed) {
  Served fx;
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the whole of what comes back
    bool open;           // the connection stays open (and a next request is answered)
  };
  const std::string say = "POST /api/bot/say HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string login = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"identity coding", say + "Transfer-Encoding: identity\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"gzip alone", say + "Transfer-Encoding: gzip\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"xchunked", say + "Transfer-Encoding: xchunked\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"chunked, identity", say + "Transfer-Encoding: chunked, identity\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"chunked twice",
       login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"gzip, chunked", login + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + Smuggled,
       answerBytes(501, "Not Implemented", R"({"error":"不支持这种传输编码"})", true), false},
      {"chunked with Content-Length after",
       login + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"Content-Length with chunked after",
       login + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"identity with Content-Length", login + "Transfer-Encoding: identity\r\n" + sized("{}") + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"two Hosts", "GET /api/me HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"no Host", "GET /api/me HTTP/1.1\r\n\r\n" + Smuggled,
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"a chunk line ending in a bare LF", login + "Transfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n",
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"chunk data not followed by CRLF", login + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}xx\r\n0\r\n\r\n",
       answerBytes(400, "Bad Request", Unreadable, true), false},
      {"a chunked body read whole",
       login + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1;ext=1\r\n}\r\n0\r\nX-Trailer: 1\r\n\r\n",
       answerBytes(400, "Bad Request", R"({"error":"缺少 username"})", false), true},
      {"empty lines before the request line", "\r\n\r\nGET /api/me HTTP/1.1\r\nHost: x\r\n\r\n",
       answerBytes(401, "Unauthorized", NoToken, false), true},
      {"absolute form", "GET http://127.0.0.1/api/me?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       answerBytes(401, "Unauthorized", NoToken, false), true},
      {"HEAD on a known path", "HEAD /api/me HTTP/1.1\r\nHost: x\r\n\r\n",
       answerBytes(405, "Method Not Allowed", "", false, "\r\nAllow: GET"), true},
      {"HEAD on a path of two methods", "HEAD /api/friends HTTP/1.1\r\nHost: x\r\n\r\n",
       answerBytes(405, "Method Not Allowed", "", false, "\r\nAllow: GET, POST"), true},
      {"HEAD on an unknown path", "HEAD /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       answerBytes(404, "Not Found", "", false), true},
      {"a body of text/plain",
       "POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n" + sized("{}"),
       answerBytes(415, "Unsupported Media Type",
                   R"({"error":"请求体得是 JSON（Content-Type: application/json）"})", true),
       false},
      {"a body without a type", "POST /api/login HTTP/1.1\r\nHost: x\r\n" + sized("{}"),
       answerBytes(415, "Unsupported Media Type",
                   R"({"error":"请求体得是 JSON（Content-Type: application/json）"})", true),
       false},
      {"JSON with parameters",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: Application/JSON ; charset=utf-8\r\n" +
           sized("{}"),
       answerBytes(400, "Bad Request", R"({"error":"缺少 username"})", false), true},
      {"a POST without a body needs no type", "POST /api/logout HTTP/1.1\r\nHost: x\r\n" + sized(""),
       answerBytes(401, "Unauthorized", NoToken, false), true},
      {"a partial body without a token is not waited for",
       say + "Content-Length: 1000\r\n\r\n{\"to\":", answerBytes(401, "Unauthorized", NoToken, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(fx.srv.port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.send(c.request));
    std::string got;
    // Well inside the 10 s deadlines: an answer that came only at a deadline would be missing here.
    raw.readAnswers(1, 3s, &got);
    std::string rest;
    bool open = raw.readFor(300ms, &rest);
    EXPECT_EQ(got + rest, c.answer);
    EXPECT_EQ(open, c.open);
    if (!c.open || !open) continue;
    ASSERT_TRUE(raw.send(Smuggled));
    std::string next;
    raw.readAnswers(1, 3s, &next);
    raw.readFor(200ms, &next);
    EXPECT_EQ(next, answerBytes(404, "Not Found", NoRoute, false));
  }
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerFraming, HttpOnePointZeroNeedsNoHost) {
  Served fx;
  Raw raw(fx.srv.port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.send("GET /api/me HTTP/1.0\r\n\r\n"));
  std::string got;
  raw.readFor(3s, &got);
  EXPECT_EQ(got, answerBytes(401, "Unauthorized", NoToken, true));
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerMemory, StrangersWithPartialBodiesHoldNoMemory) {
  Served fx;
  const long listening = socketCount(fx.srv.pid());  // its listeners alone
  ASSERT_GT(listening, 0);
  {
    // Warm up one connection, so that the idle figure includes the threads' first allocations.
    Api api(fx.srv.port());
    EXPECT_EQ(api.get("/api/me").status, 401);
  }
  const long idle = memoryKiB(fx.srv.pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  // A thousand strangers, each announcing a say of 60 KB and sending the first KB of it.
  const std::size_t strangers = 1000;
  const std::string head =
      "POST /api/bot/say HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 60000\r\n\r\n" +
      std::string(1000, ' ');
  std::vector<std::unique_ptr<Raw>> conns;
  int refused = 0;
  for (std::size_t i = 0; i < strangers; ++i) {
    conns.push_back(std::make_unique<Raw>(fx.srv.port()));
    ASSERT_TRUE(conns.back()->ok());
    conns.back()->send(head);
  }
  for (auto& c : conns) {
    std::string got;
    c->readAnswers(1, 5s, &got);
    RawAnswer a;
    if (cutAnswer(&got, &a) && a.status == 401) ++refused;
  }
  const long peak = memoryKiB(fx.srv.pid(), "VmHWM");
  conns.clear();
  // The server ends the connections once their clients have gone, within its linger time.
  ASSERT_TRUE(waitForSocketsAtMost(fx.srv.pid(), listening, 10s))
      << socketCount(fx.srv.pid()) - listening << " connections still open";
  const long after = memoryKiB(fx.srv.pid(), "VmRSS");
  std::printf("%zu strangers: idle %ld kB, peak %ld kB, after %ld kB\n", strangers, idle, peak, after);
  EXPECT_EQ(refused, static_cast<int>(strangers));
  // Nothing of a body is held for them: the peak stays far below 1,000 bodies of 60 KB (58 MiB).
  // Their connections alone take about 7 MiB, 16 under ASan, and 32 under ThreadSanitizer, whose
  // shadow of every byte the connections touch is counted in the server's resident memory.
  long bound = 32 * 1024;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  bound = 48 * 1024;
#endif
#endif
  EXPECT_LT(peak - idle, bound);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
  EXPECT_LT(after - idle, 16 * 1024);
#endif
  EXPECT_EQ(fx.srv.stop(), 0);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define QUILBO_SANITIZED 1
#endif
#endif

TEST(ServerDescriptors, ANewClientIsAnsweredWhenTheTableIsFull) {
#ifdef QUILBO_SANITIZED
  // The sanitizers' runtime opens files of its own to check a type; out of descriptors, it
  // reports a false invalid vptr (boost::system::error_category) and ends the server.
  GTEST_SKIP() << "not under the sanitizers: their runtime needs descriptors the test takes away";
#endif
  e2e::Sandbox sb;
  // A limit of 64 descriptors, held for good by the shell, and a hundred idle connections.
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "ulimit -n 64 && exec \"$0\" --listen 127.0.0.1:0 --db \"$1\"",
                                e2e::serverBin(), sb.dir() + "/quilbo.db"};
  int errFd = ::open((sb.dir() + "/server.stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  int outFd = -1;
  std::string line, err;
  int pid = support::spawnWithFirstLine(argv, errFd, &outFd, &line, 10s, &err);
  ::close(errFd);
  ASSERT_GT(pid, 0) << err;
  const int port = std::atoi(line.c_str() + line.rfind(':') + 1);
  ASSERT_GT(port, 0) << line;
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Raw>(port));
  // Each of them taken from the accept queue (held, or told the server is busy) before the late one.
  ASSERT_TRUE(waitForEmptyAcceptQueue(port, 10s)) << acceptQueue(port) << " still waiting";
  Raw late(port);
  ASSERT_TRUE(late.ok());
  late.send("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  // Told at once rather than left in the accept queue until a connection times out (10 s).
  bool open = late.readFor(3s, &got);
  EXPECT_FALSE(open) << "no answer within 3 s";
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << got;
  idle.clear();
  ::kill(pid, SIGTERM);
  int status = support::waitBounded(pid, 10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (outFd >= 0) ::close(outFd);
}

TEST(ServerStop, ASignUpInFlightAtSigtermIsAnswered) {
  SKIP_WITHOUT_TEST_HOOKS();
  // A hash takes a tenth of a second on an idle machine: the floor keeps the sign-up running
  // when the signal comes, however fast the machine. On a loaded machine the hash itself took over
  // the stop's 5 s under ASan: the drain grows with the build's time factor.
  support::ScopedEnv longerDrain("QUILBO_SERVER_TEST_DRAIN_MS", std::to_string(support::scaled(5s).count()));
  Served fx("QUILBO_SERVER_TEST_HASH_MS", "2000");
  Raw idle(fx.srv.port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.send("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string idleGot;
  idle.readAnswers(1, 3s, &idleGot);
  const std::string body = R"({"username":"latecomer","password":"secret1","kind":"bot","agree":true})";
  Raw raw(fx.srv.port());
  ASSERT_TRUE(raw.ok());
  // The server's 100 Continue says it has read the head and begun the sign-up; the body follows,
  // and the signal comes while it is read or hashed (two seconds at least), inside the drain's five.
  ASSERT_TRUE(
      raw.send("POST /api/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: "
               "100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
  const std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got;
  ASSERT_TRUE(raw.readUntil(goOn, 3s, &got)) << got;
  ASSERT_EQ(got, goOn);
  got.clear();
  ASSERT_TRUE(raw.send(body));
  ASSERT_EQ(::kill(fx.srv.pid(), SIGTERM), 0);
  raw.readAnswers(1, 6s, &got);  // the drain and a second, both times the factor
  RawAnswer a;
  ASSERT_TRUE(cutAnswer(&got, &a)) << got;
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << a.head;
  EXPECT_EQ(strOf(json::member(parseOr(a.body), "user"), "username"), "latecomer");
  // The idle kept-alive connection was closed.
  std::string rest;
  EXPECT_FALSE(idle.readFor(3s, &rest));
  EXPECT_EQ(fx.srv.stop(), 0);
}

TEST(ServerPasswords, ASignUpMustSayExactlyWhatItsPasswordIs) {
  Served fx;
  struct Case {
    const char* name;
    std::string password;  // as it stands in the JSON text
    int status;
    std::string error;
  };
  const std::string refused = "密码得是有效的 UTF-8 文本（不能有无效字节或落单的代理项）";
  const std::vector<Case> cases = {
      {"bytes that are not UTF-8",
       "\xff\xfe"
       "abcdef",
       400, refused},
      {"an overlong form",
       "\xc0\xc1"
       "abcdef",
       400, refused},
      {"a lone high surrogate escape", "\\ud800abcdef", 400, refused},
      {"a lone low surrogate escape", "\\udc00abcdef", 400, refused},
      {"U+FFFD itself", "\\ufffd\\ufffdabcdef", 200, ""},
      {"a pair of surrogate escapes", "\\ud83d\\ude00abcdef", 200, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "pw_user_" + std::to_string(n++);
    Answer a = fx.api.post("/api/register", R"({"username":")" + name + R"(","password":")" + c.password +
                                                R"(","kind":"bot","agree":true})");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // A stored password of U+FFFD is still what login compares with, as before.
  Answer login =
      fx.api.post("/api/login", std::string(R"({"username":"pw_user_4","password":"\ufffd\ufffdabcdef"})"));
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(fx.srv.stop(), 0);
}

}  // namespace
