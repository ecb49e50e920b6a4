// Runs a sequence of requests from arbitrary bytes through the server's route table, against an
// in-memory database seeded with three users and a private conversation between two of them.
// Every answer must be below 500 and a JSON object, and no user may see another's conversation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "server/auth.h"
#include "server/http_layer.h"
#include "server/routes.h"
#include "server/store.h"
#include "server/toolkit.h"
#include "text/ascii.h"

namespace {

// The marker of the private conversation between alice and bobby.
constexpr std::string_view Private = "zq7private";

const char* const Names[] = {"alice", "bobby", "carol"};

std::string tokenOf(int who) { return std::string(64, static_cast<char>('a' + who)); }

const std::string& passHash() {
  static const std::string hash = [] {
    std::string h, err;
    if (!server::initCrypto(&err) || !server::hashPassword("secret1", &h, &err)) std::abort();
    return h;
  }();
  return hash;
}

// A fresh database: alice, bobby and carol (each with a token), alice and bobby friends, and one
// message each way between them.
bool seed(server::Store& store) {
  std::string err;
  if (!store.open(":memory:", &err)) return false;
  server::User users[3];
  for (int i = 0; i < 3; ++i) {
    server::NewUser u;
    u.username = Names[i];
    u.nickname = std::string(Names[i]) + " nick";
    u.isBot = i != 2;
    u.passHash = passHash();
    bool taken = false;
    if (!store.createUser(u, server::tokenDigest(tokenOf(i)), &users[i], &taken, &err) || taken) return false;
  }
  bool already = false;
  if (!store.addFriend(users[0].id, users[1].id, "", &already, &err)) return false;
  for (int from = 0; from < 2; ++from) {
    server::Message m;
    m.from = users[from];
    m.toName = users[1 - from].username;
    m.kind = "say";
    m.content = std::string(Private) + " from " + Names[from];
    bool tooFast = false;
    if (!store.addMessage(&m, users[1 - from].id, 256, &tooFast, &err) || tooFast) return false;
  }
  return true;
}

// True when a message object of an answer to viewer is to or from viewer.
bool ownMessage(const json::Value& m, std::string_view viewer) {
  std::string from = text::asciiLower(json::str(json::member(m, "from")));
  std::string to = text::asciiLower(json::str(json::member(m, "to")));
  return from == viewer || to == viewer;
}

void check(int who, const server::Response& res) {
  if (res.status < 200 || res.status >= 500) std::abort();
  json::Value v;
  std::string err;
  if (!json::parseJSON(res.body, &v, &err) || !v.is_object()) std::abort();
  if (who == 2 && res.body.find(Private) != std::string::npos) std::abort();
  if (who > 2) return;
  const json::Value& messages = json::member(v, "messages");
  if (!messages.is_array()) return;
  for (const json::Value& m : messages) {
    if (!ownMessage(m, Names[who])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The marker must come only from the seeded conversation, not from the input (escaped or not).
  if (input.find("zq7") != std::string_view::npos || input.find("\\u") != std::string_view::npos) return 0;
  server::Store store;
  if (!seed(store)) std::abort();
  // Records split by NUL: a caller byte, an endpoint byte, then the query (GET) or body (POST).
  while (!input.empty()) {
    std::size_t end = input.find('\0');
    std::string_view record = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (record.size() < 2) continue;
    int who = static_cast<unsigned char>(record[0]) % 5;  // alice, bobby, carol, nobody, a forged token
    // A caller byte of 5 or more sends the request framed as the HTTP layer would take it apart:
    // the target in absolute form, and a POST body chunked.
    bool framed = static_cast<unsigned char>(record[0]) % 10 >= 5;
    // The endpoints of the real route table, and one past them that has no route.
    const auto table = server::routes();
    std::size_t pick = static_cast<unsigned char>(record[1]) % (table.size() + 1);
    std::string_view method = pick < table.size() ? table[pick].method : "GET";
    std::string_view path = pick < table.size() ? table[pick].path : "/api/nothing";
    std::string_view rest = record.substr(2);
    server::Request req;
    req.method = std::string(method);
    std::string target = (framed ? "http://127.0.0.1:8787" : "") + std::string(path);
    if (req.method == "GET") target += "?" + std::string(rest);
    req.target = server::originForm(target);
    req.path = server::targetPath(target);
    if (req.path != path) std::abort();
    if (req.method != "GET" && framed) {
      // The chunked decoder hands on what it read whole, and never more than its bound.
      server::ChunkedBody chunked(4096);
      std::size_t used = 0;
      if (chunked.feed(rest, &used, &req.body) != server::ChunkedBody::State::Done) continue;
      if (used > rest.size() || req.body.size() > 4096) std::abort();
    } else if (req.method != "GET") {
      req.body = std::string(rest);
    }
    if (who < 3) req.headers.emplace_back("authorization", "Bearer " + tokenOf(who));
    if (who == 4) req.headers.emplace_back("authorization", "Bearer " + std::string(64, 'f'));
    server::Response res;
    // As the listener answers: the head's check of the caller, then the handler.
    const server::Route* route = server::findRoute(req.method, req.path);
    if (route == nullptr) {
      server::answerStatus(res, 404);
    } else if (server::showsToken(*route, req, res) && server::findCaller(store, *route, req, res)) {
      server::dispatch(store, *route, req, res);
    }
    check(who, res);
    // The inbox's own message writer gives what the JSON writer gives, whatever the texts.
    server::Message m;
    m.id = static_cast<std::int64_t>(record.size());
    m.at = 1764300000 + static_cast<std::int64_t>(record[1]);
    m.from = server::User{1, std::string(rest.substr(0, 20)), std::string(rest), "", "", who % 2 == 0};
    m.toName = Names[who % 3];
    m.kind = who % 2 == 0 ? "say" : "report";
    m.content = std::string(rest);
    m.task = std::string(rest.substr(rest.size() / 2));
    m.status = std::string(rest.substr(0, rest.size() / 3));
    if (server::messageText(m) != json::writeCompact(server::messageJSON(m))) std::abort();
  }
  return 0;
}
