#pragma once
// How a program is found along the search path, as a pure rule over the variables' values, so
// that both families' rules can be tested on either.
#include <functional>
#include <string>
#include <string_view>

namespace os {

// Which family's rules a search follows.
enum class PathRules { Posix, Windows };

// The first candidate for the program name along pathList (PATH's value) that isProgram accepts;
// "" when there is none. POSIX: each ':'-separated folder (an empty one is the current folder)
// joined to name with '/'. Windows: each ';'-separated folder (quotes around it removed, empty ones
// skipped) joined with '\' to name plus each of pathext's ';'-separated endings that is .com or
// .exe, in its order and any case (.COM, .EXE when it names neither), so that a .bat or .cmd of
// that name, which cmd would interpret, is never taken.
std::string findOnSearchPath(std::string_view name, std::string_view pathList, std::string_view pathext,
                             PathRules rules, const std::function<bool(const std::string&)>& isProgram);

}  // namespace os
