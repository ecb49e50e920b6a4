#pragma once
// The two revisions of the protocol served, the handshake's (2025-11-25) and the per-request form
// (2026-07-28): what their results hold, and whether a request of the per-request form can be served.
#include "json/json.h"
#include "mcp/rpc.h"

namespace mcp {

using json::Value;

// The _meta key of a request's revision in the per-request form.
inline constexpr const char* VersionKey = "io.modelcontextprotocol/protocolVersion";
// The _meta key that names the subscription a message belongs to.
inline constexpr const char* SubscriptionKey = "io.modelcontextprotocol/subscriptionId";

// A result as the request's revision gives it: with resultType and serverInfo in the per-request
// form.
Value resultFor(bool modern, Value result);
// A result that a host may cache (the per-request form's caching hints).
Value cacheable(Value result);
// The result of initialize: the revision asked for when served, else the handshake's.
Value initializeResult(const Value& params);
// The result of server/discover.
Value discoverResult();
// Whether a request in the per-request form can be served: its _meta names the revision served
// and the client's capabilities; else false and *refusal the error to answer.
bool modernFits(const Incoming& in, Value* refusal);

}  // namespace mcp
