#pragma once
// One handler per endpoint; each reads the request, answers it and never throws. The ones that
// take a User are called by the route table with the caller already authenticated.
#include "server/store.h"
#include "server/toolkit.h"

namespace server {

// POST /api/register, /api/login, /api/logout; GET /api/me.
void handleRegister(Store& store, const Request& req, Response& res);
void handleLogin(Store& store, const Request& req, Response& res);
void handleLogout(Store& store, const User& me, const Request& req, Response& res);
void handleMe(Store& store, const User& me, const Request& req, Response& res);

// GET /api/users/search?q=; GET and POST /api/friends.
void handleSearch(Store& store, const User& me, const Request& req, Response& res);
void handleFriendsList(Store& store, const User& me, const Request& req, Response& res);
void handleFriendsAdd(Store& store, const User& me, const Request& req, Response& res);

// POST /api/bot/say and /api/bot/report; GET /api/bot/threads and /api/bot/inbox?since=&to= (or
// ?after=&wait=&to=).
void handleSay(Store& store, const User& me, const Request& req, Response& res);
void handleReport(Store& store, const User& me, const Request& req, Response& res);
void handleThreads(Store& store, const User& me, const Request& req, Response& res);
void handleInbox(Store& store, const User& me, const Request& req, Response& res);
// The seconds an inbox request may wait for a message: S of a valid wait=S beside after=, else 0.
int inboxHold(const Request& req);

}  // namespace server
