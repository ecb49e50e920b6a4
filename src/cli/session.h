#pragma once
// What the handlers share about one run: the arguments, the login, the call to the service, and
// the names and texts their lines are made of.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfg.h"
#include "json/json.h"
#include "steps/steps.h"
#include "steps/texts.h"

namespace cli {

// The arguments of a command, after its command word.
using Args = std::vector<std::string>;

// The first element whose trimmed form is not empty, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> items);

// The arguments from index first on, joined with single spaces and trimmed.
std::string joinedText(const Args& args, std::size_t first = 0);

// " [机器人]" when isBot is the boolean true, else "".
const char* botMarker(const json::Value& isBot);

// Fails with the not-logged-in message when token is empty.
void requireLogin(const std::string& token);

// The loaded configuration; fails with loadCfg's text when the file is not to be believed.
config::cfg loadedCfg();

// The loaded configuration; fails as loadedCfg does, and with the not-logged-in message when it
// holds no token.
config::cfg loggedInCfg();

// The service's answer to one request; fails with the error's text as shown makes it safe.
json::Value callOrFail(const config::cfg& c, std::string_view method, std::string_view path,
                       const json::Value* body = nullptr);

}  // namespace cli
