#pragma once
// Environment variables, as UTF-8 on every system.
#include <string>

namespace os {

// The value of the variable name; false when it is not set (an empty value is set).
bool getEnv(const char* name, std::string* value);

// The value of the variable name; "" when it is not set.
std::string env(const char* name);

// Whether the names of variables are one regardless of case (Windows), so that HTTP_PROXY and
// http_proxy are one variable.
bool envNamesIgnoreCase();

}  // namespace os
