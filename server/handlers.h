#pragma once
// One handler per endpoint; each reads the request, answers it and never throws.
#include <httplib.h>

#include "server/store.h"

namespace server {

// POST /api/register, /api/login, /api/logout; GET /api/me.
void handleRegister(Store& store, const httplib::Request& req, httplib::Response& res);
void handleLogin(Store& store, const httplib::Request& req, httplib::Response& res);
void handleLogout(Store& store, const httplib::Request& req, httplib::Response& res);
void handleMe(Store& store, const httplib::Request& req, httplib::Response& res);

// GET /api/users/search?q=; GET and POST /api/friends.
void handleSearch(Store& store, const httplib::Request& req, httplib::Response& res);
void handleFriendsList(Store& store, const httplib::Request& req, httplib::Response& res);
void handleFriendsAdd(Store& store, const httplib::Request& req, httplib::Response& res);

// POST /api/bot/say and /api/bot/report; GET /api/bot/threads and /api/bot/inbox?since=&to=.
void handleSay(Store& store, const httplib::Request& req, httplib::Response& res);
void handleReport(Store& store, const httplib::Request& req, httplib::Response& res);
void handleThreads(Store& store, const httplib::Request& req, httplib::Response& res);
void handleInbox(Store& store, const httplib::Request& req, httplib::Response& res);

}  // namespace server
