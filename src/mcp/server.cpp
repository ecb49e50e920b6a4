#include "mcp/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/account.h"
#include "mcp/calls.h"
#include "mcp/lines.h"
#include "mcp/places.h"
#include "mcp/revisions.h"
#include "mcp/rpc.h"
#include "mcp/waits.h"
#include "os/console.h"
#include "os/input.h"

namespace mcp {

namespace {

// How long a closing server waits for the calls in progress before it gives them up.
constexpr auto CloseBound = std::chrono::milliseconds(1500);

// The progress token in a request's _meta, or null.
Value progressTokenOf(const Value& params) {
  const Value& token = json::member(json::member(params, "_meta"), "progressToken");
  return token.is_string() || token.is_number() ? token : Value();
}

// What a tools/call asked, into the head of its job or its wait.
void fillHead(CallHead* head, const Incoming& in, const ToolSpec& tool, const Value& args, bool modern) {
  head->id = in.id;
  head->key = idKey(in.id);
  head->tool = &tool;
  head->args = args;
  head->progressToken = progressTokenOf(in.params);
  head->modern = modern;
}

class Server {
 public:
  explicit Server(const Options& o)
      : options_(o),
        places_([this](client::Handle* h, const std::shared_ptr<Job>& job) { return runJob(h, job); },
                [this](const Job& job, const Outcome& done) { answer(job.id, job.modern, *job.tool, done); }),
        waits_(
            options_, account_,
            [this](const Wait& w, const Outcome& done) { answer(w.id, w.modern, *w.tool, done); },
            [this](const Wait& w, std::int64_t progress, const std::string& message) {
              progressOf(w.progressToken, progress, message);
            }) {}
  // Serves until the input ends, a stop signal, or the output's reader is gone; *outputError the
  // errno of the output's failure, or 0.
  int run(int* outputError);

 private:
  void onLine(std::string_view line);
  void onRequest(const Incoming& in);
  void onCall(const Incoming& in, bool modern);
  void onListen(const Incoming& in);
  void onWait(const Incoming& in, const ToolSpec& tool, const Value& args, bool modern);
  bool idTaken(const std::string& key);
  void cancel(const Value& params);
  Outcome runJob(client::Handle* handle, const std::shared_ptr<Job>& job);
  void answer(const Value& id, bool modern, const ToolSpec& tool, const Outcome& o);
  void progressOf(const Value& token, std::int64_t progress, const std::string& message);
  void closeListens();
  void endNote(const Places::Ending& e);

  Options options_;
  Output out_;
  Account account_;
  bool initialized_ = false;              // the reader's own
  std::map<std::string, Value> listens_;  // the reader's own: open subscriptions/listen requests
  Places places_;
  Waits waits_;
};

void Server::onLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // a blank line carries nothing
  Incoming in = readMessage(line);
  switch (in.kind) {
    case Incoming::Kind::Unparseable:
      out_.line(errorMessage(nullptr, ParseError, in.problem));
      return;
    case Incoming::Kind::Invalid:
      out_.line(errorMessage(in.hasId ? &in.id : nullptr, InvalidRequest, in.problem));
      return;
    case Incoming::Kind::Response:
      return;  // this server sends no requests, so no answer is awaited
    case Incoming::Kind::Notification:
      if (in.method == "notifications/cancelled") cancel(in.params);
      return;
    case Incoming::Kind::Request:
      onRequest(in);
      return;
  }
}

void Server::onRequest(const Incoming& in) {
  const std::string& m = in.method;
  bool known = m == "ping" || m == "initialize" || m == "tools/list" || m == "tools/call" ||
               m == "server/discover" || m == "subscriptions/listen";
  // The revision is the request's own: the per-request form by its _meta, or by coming without
  // initialize; else the session that initialize began.
  bool modern = !json::member(json::member(in.params, "_meta"), VersionKey).is_null() ||
                (!initialized_ && m != "initialize" && m != "ping");
  bool modernOnly = m == "server/discover" || m == "subscriptions/listen";
  if (!known || (modernOnly && !modern)) {
    out_.line(errorMessage(&in.id, MethodNotFound, "Method not found: " + m));
    return;
  }
  Value refusal;
  if (modern && m != "initialize" && !modernFits(in, &refusal)) {
    out_.line(refusal);
    return;
  }
  if (m == "ping") {
    out_.line(resultMessage(in.id, resultFor(modern, Value::object())));
  } else if (m == "initialize") {
    initialized_ = true;
    out_.line(resultMessage(in.id, initializeResult(in.params)));
  } else if (m == "server/discover") {
    out_.line(resultMessage(in.id, discoverResult()));
  } else if (m == "subscriptions/listen") {
    onListen(in);
  } else if (m == "tools/call") {
    onCall(in, modern);
  } else if (json::member(in.params, "cursor").is_null()) {
    Value list = resultFor(modern, toolList(options_.readOnly));
    out_.line(resultMessage(in.id, modern ? cacheable(list) : list));
  } else {
    out_.line(
        errorMessage(&in.id, InvalidParams, "Invalid params: the tool list has one page and no cursor"));
  }
}

// A subscription is acknowledged with an empty filter: the tool list never changes while this
// process runs, so there is nothing to notify. It stays open until cancelled.
void Server::onListen(const Incoming& in) {
  if (!json::member(in.params, "notifications").is_object()) {
    out_.line(
        errorMessage(&in.id, InvalidParams,
                     "Invalid params: notifications must be an object naming the notifications to send"));
    return;
  }
  std::string key = idKey(in.id);
  if (idTaken(key)) {
    out_.line(
        errorMessage(&in.id, InvalidRequest, "Invalid Request: a request with this id is still pending"));
    return;
  }
  listens_[key] = in.id;
  Value meta = Value::object();
  meta[SubscriptionKey] = in.id;
  Value p = Value::object();
  p["_meta"] = meta;
  p["notifications"] = Value::object();
  out_.line(notificationMessage("notifications/subscriptions/acknowledged", p));
}

void Server::onCall(const Incoming& in, bool modern) {
  const Value& name = json::member(in.params, "name");
  if (!name.is_string()) {
    out_.line(errorMessage(&in.id, InvalidParams, "Invalid params: name must be the name of a tool"));
    return;
  }
  const std::string& tool = name.get_ref<const std::string&>();
  const ToolSpec* entry = findTool(tool, options_.readOnly);
  if (entry == nullptr) {
    bool hidden = findTool(tool, false) != nullptr;
    out_.line(errorMessage(&in.id, InvalidParams,
                           "Unknown tool: " + tool + (hidden ? " (this server runs with --read-only)" : "")));
    return;
  }
  const Value& args = json::member(in.params, "arguments");
  std::string problem;
  if (!checkArgs(*entry, args, &problem) || !checkCursors(*entry, args, &problem)) {
    Outcome bad;
    bad.kind = Outcome::Kind::Failed;
    bad.text = problem;
    out_.line(resultMessage(in.id, resultFor(modern, callResult(bad))));
    return;
  }
  if (entry->run == runWaitForMessages) return onWait(in, *entry, args, modern);
  auto job = std::make_shared<Job>();
  fillHead(job.get(), in, *entry, args, modern);
  if (idTaken(job->key) || !places_.add(job)) {
    out_.line(
        errorMessage(&in.id, InvalidRequest, "Invalid Request: a request with this id is still pending"));
  }
}

// A wait holds no place: it joins the shared poll of every pending wait.
void Server::onWait(const Incoming& in, const ToolSpec& tool, const Value& args, bool modern) {
  auto w = std::make_shared<Wait>();
  fillHead(w.get(), in, tool, args, modern);
  if (idTaken(w->key)) {
    out_.line(
        errorMessage(&in.id, InvalidRequest, "Invalid Request: a request with this id is still pending"));
  } else if (!waits_.add(w)) {
    Outcome full;
    full.kind = Outcome::Kind::Failed;
    full.text = Waits::fullText();
    answer(in.id, modern, tool, full);
  }
}

bool Server::idTaken(const std::string& key) {
  return listens_.count(key) != 0 || waits_.pending(key) || places_.pending(key);
}

void Server::cancel(const Value& params) {
  const Value& rid = json::member(params, "requestId");
  if (!rid.is_string() && !rid.is_number()) return;
  std::string key = idKey(rid);
  if (listens_.erase(key) != 0) return;
  if (!waits_.cancel(key)) places_.cancel(key);
  account_.wake();
}

Outcome Server::runJob(client::Handle* handle, const std::shared_ptr<Job>& job) {
  CallContext ctx;
  ctx.options = &options_;
  ctx.scope = client::Scope{handle, &job->cancelled};
  ctx.account = [this](config::cfg* c, std::string* err) { return account_.get(c, err); };
  ctx.owner = [this](const config::cfg& c, const client::Scope* scope) { return account_.owner(c, scope); };
  return runTool(ctx, *job->tool, job->args);
}

void Server::answer(const Value& id, bool modern, const ToolSpec& tool, const Outcome& o) {
  out_.line(resultMessage(id, resultFor(modern, callResult(o, tool.othersText))));
}

void Server::progressOf(const Value& token, std::int64_t progress, const std::string& message) {
  if (token.is_null()) return;
  Value p = Value::object();
  p["progressToken"] = token;
  p["progress"] = progress;
  p["message"] = message;
  out_.line(notificationMessage("notifications/progress", p));
}

// The server ends each open subscription with its closing result, so that the host knows it ended
// cleanly rather than by a lost connection.
void Server::closeListens() {
  for (const auto& [key, id] : listens_) {
    Value r = Value::object();
    r["_meta"][SubscriptionKey] = id;
    out_.line(resultMessage(id, resultFor(true, r)));
  }
  listens_.clear();
}

// One line on standard error for the calls that the end of the session left unanswered.
void Server::endNote(const Places::Ending& e) {
  std::string note;
  auto count = [&note](std::size_t n, const char* what) {
    if (n == 0) return;
    if (!note.empty()) note += ", ";
    note += std::to_string(n) + (n == 1 ? " call " : " calls ") + what;
  };
  count(e.notStarted, "not started");
  std::string bound = std::to_string(CloseBound.count() / 1000);
  if (CloseBound.count() % 1000 != 0) bound += "." + std::to_string(CloseBound.count() % 1000 / 100);
  count(e.givenUp, ("given up after " + bound + " s").c_str());
  if (!note.empty()) static_cast<void>(os::writeStd(os::StdStream::Err, "quilbo-bot mcp: " + note + "\n"));
}

int Server::run(int* outputError) {
  places_.start();
  LineSplitter split(
      [this](std::string_view line) { onLine(line); },
      [this] {
        out_.line(errorMessage(nullptr, InvalidRequest, "Invalid Request: line longer than 4 MiB"));
      });
  std::string buf(std::size_t{64} * 1024, '\0');
  for (bool reading = true; reading;) {
    std::size_t n = 0;
    switch (os::readInput(buf.data(), buf.size(), &n)) {
      case os::InputEvent::Data:
        split.feed(std::string_view(buf.data(), n));
        if (out_.error() != 0) reading = false;
        break;
      case os::InputEvent::End:
        split.finish();
        reading = false;
        break;
      case os::InputEvent::OutputGone:
        out_.gone();
        reading = false;
        break;
      case os::InputEvent::Woken:  // a stop, or a failed write
        reading = false;
        break;
    }
  }
  *outputError = out_.error();
  if (*outputError != 0) places_.cancelAll();
  // The waits end without an answer: a host that closes the session no longer waits for them.
  waits_.stop();
  if (*outputError == 0) closeListens();
  Places::Ending e = places_.finish(CloseBound);
  if (*outputError == 0) endNote(e);
  if (e.givenUp == 0) {
    places_.join();
    return 0;
  }
  // A call is still waiting for the service: its answer is given up, and no line is cut.
  std::lock_guard<std::mutex> lock(out_.mutex());
  os::endAtOnce(1);
}

}  // namespace

int serve(const Options& options, int* outputError) {
  *outputError = 0;
  std::string err;
  if (!os::openInput(&err)) {
    static_cast<void>(os::writeStd(os::StdStream::Err, "quilbo-bot mcp: " + err + "\n"));
    return 1;
  }
  Server s(options);
  return s.run(outputError);
}

}  // namespace mcp
