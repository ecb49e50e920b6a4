#include "mcp/rpc.h"

#include <cmath>

#include "text/utf8.h"

namespace mcp {

namespace {

constexpr double Pow53 = 9007199254740992.0;  // 2^53

// A string, or an integer that a host's double holds exactly and that cannot stand for another:
// numbers are read as doubles, so 2^53 + 1 arrives as 2^53, and from 2^53 on none is taken.
bool validId(const Value& id) {
  if (id.is_string()) return true;
  if (!id.is_number()) return false;
  double d = id.get<double>();
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < Pow53;
}

Incoming invalid(Incoming in, std::string problem) {
  in.kind = Incoming::Kind::Invalid;
  in.problem = std::move(problem);
  return in;
}

}  // namespace

Incoming readMessage(std::string_view line) {
  Incoming in;
  Value v;
  std::string err;
  if (!text::validUtf8(line)) {
    in.kind = Incoming::Kind::Unparseable;
    in.problem = "Parse error: the line is not valid UTF-8";
    return in;
  }
  if (!json::parseJSON(line, &v, &err)) {
    in.kind = Incoming::Kind::Unparseable;
    in.problem = "Parse error: " + err;
    return in;
  }
  if (v.is_array()) return invalid(in, "Invalid Request: batches are not supported");
  if (!v.is_object()) return invalid(in, "Invalid Request: a message must be a JSON object");
  auto idIt = v.find("id");
  bool idPresent = idIt != v.end();
  if (idPresent && validId(*idIt)) {
    in.hasId = true;
    in.id = *idIt;
  }
  const Value& version = json::member(v, "jsonrpc");
  if (!version.is_string() || version.get<std::string>() != "2.0") {
    return invalid(in, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (idPresent && !in.hasId) {
    return invalid(in, "Invalid Request: id must be a string or an integer between -(2^53 - 1) and 2^53 - 1");
  }
  auto methodIt = v.find("method");
  if (methodIt == v.end()) {
    if (in.hasId && (v.contains("result") || v.contains("error"))) {
      in.kind = Incoming::Kind::Response;
      return in;
    }
    return invalid(in, "Invalid Request: method is missing");
  }
  if (!methodIt->is_string()) return invalid(in, "Invalid Request: method must be a string");
  in.method = methodIt->get<std::string>();
  auto paramsIt = v.find("params");
  bool objectParams = paramsIt != v.end() && paramsIt->is_object();
  // A notification is never answered, so one with unusable params is read as one without.
  if (paramsIt != v.end() && !objectParams && idPresent) {
    return invalid(in, "Invalid Request: params must be an object");
  }
  if (objectParams) in.params = *paramsIt;
  in.kind = in.hasId ? Incoming::Kind::Request : Incoming::Kind::Notification;
  return in;
}

Value resultMessage(const Value& id, Value result) {
  Value m = Value::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Value errorMessage(const Value* id, int code, std::string_view message, const Value* data) {
  Value m = Value::object();
  m["jsonrpc"] = "2.0";
  // null is no request id: an answer to a line whose id could not be read goes without one.
  if (id != nullptr && !id->is_null()) m["id"] = *id;
  Value e = Value::object();
  e["code"] = code;
  e["message"] = std::string(message);
  if (data != nullptr) e["data"] = *data;
  m["error"] = std::move(e);
  return m;
}

Value notificationMessage(std::string_view method, Value params) {
  Value m = Value::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  return m;
}

std::string idKey(const Value& id) { return json::writeCompact(id); }

}  // namespace mcp
